#include "engine/aac/segments.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/address_space.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::aac::imp {

namespace {

// Segments per input. The encoder's bit allocation keeps adapting over its
// whole history (running extremes of perceptual entropy, hole-avoidance
// thresholds that only ever relax), which no pre-roll of practical length
// gives a fresh encoder: at 64 kbit/s every segment start costs a little
// (the SNR of speech falls by a few tenths of a dB from one segment to 32),
// from 96 kbit/s nothing measurable. Eight keep the file within half a dB of
// one encoder's at every rate and still give each of up to eight threads a
// segment.
constexpr std::size_t kSegments = 8;
constexpr std::size_t kMinFrames = kPreroll;  // a segment is never shorter than its pre-roll

// One segment's packets, slot after slot from `first_slot`.
struct Segment {
  enum class Status { waiting, done, failed };
  Status status = Status::waiting;
  Error error{err::encodeFailed};
  std::size_t first_slot = 0;
  std::vector<std::uint8_t> bytes;
  struct Packet {
    std::size_t offset, size;
    std::int64_t pts, duration;
    int window;
  };
  std::vector<Packet> packets;

  int window(std::size_t slot) const {
    return slot >= first_slot && slot - first_slot < packets.size() ? packets[slot - first_slot].window : -1;
  }
};

// What one segment encodes and keeps, in frames and slots.
struct Span {
  std::size_t feed_from, feed_to;  // frames handed to the encoder
  std::size_t keep_from, keep_to;  // slots kept
  bool last;
};

Span span_of(std::size_t k, const SegmentPlan& plan, std::size_t frames) {
  const std::size_t start = k * plan.frames;
  Span s{};
  s.last = k + 1 == plan.count;
  s.feed_from = start > kPreroll ? start - kPreroll : 0;
  s.keep_from = start > 0 ? start - 1 : 0;
  if (s.last) {
    s.feed_to = frames;
    s.keep_to = SIZE_MAX;
  } else {
    // Slot j needs frame j + 1 as its look-ahead.
    s.keep_to = start + plan.frames + kSeamSearch;
    s.feed_to = std::min(frames, s.keep_to + 1);
  }
  return s;
}

// Encodes one segment into `out`. Stops early when `cancel` ("err.cancelled")
// or `stop` (the call is ending anyway) is set.
Result<void> encode_segment(Segment& out, const Span& span, std::span<const float> samples, std::uint32_t rate,
                            std::int64_t bit_rate, bool global_header, const CancelFlag& cancel,
                            const CancelFlag& stop) {
  auto encoder = Encoder::open(rate, 1, bit_rate, global_header);
  if (!encoder) return fail(encoder.error());
  out.first_slot = span.keep_from;
  const PacketSink keep = [&](AVPacket& p) {
    const auto slot = static_cast<std::size_t>(p.pts / kFrame + 1);
    if (p.pts % kFrame != 0 || slot < span.keep_from || slot >= span.keep_to) return true;
    if (slot != out.first_slot + out.packets.size()) return false;  // a slot missing or twice
    const std::span<const std::uint8_t> data(p.data, static_cast<std::size_t>(p.size));
    out.packets.push_back({out.bytes.size(), data.size(), p.pts, p.duration, window_of(data)});
    out.bytes.insert(out.bytes.end(), data.begin(), data.end());
    return true;
  };
  for (std::size_t f = span.feed_from; f < span.feed_to; ++f) {
    if (is_set(cancel)) return fail(err::cancelled);
    if (is_set(stop)) return fail(err::encodeFailed);
    const std::size_t at = f * kFrame;
    const auto frame = samples.subspan(at, std::min<std::size_t>(kFrame, samples.size() - at));
    if (!encoder->encode(frame, static_cast<std::int64_t>(at), keep)) return fail(err::encodeFailed);
  }
  if (span.last && !encoder->flush(keep)) return fail(err::encodeFailed);
  if (out.packets.empty() || out.packets.front().pts != static_cast<std::int64_t>(span.keep_from * kFrame) -
                                                           kPriming)
    return fail(err::encodeFailed);
  return {};
}

// The segments in flight between the encoder threads and the calling thread.
class Queue {
 public:
  Queue(std::size_t count, std::size_t ahead) : segments_(count), ahead_(ahead) {}

  // The next segment for an encoder thread, or none when there is nothing
  // more to do. Waits while the calling thread is too far behind.
  std::optional<std::size_t> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || next_ == segments_.size() || next_ < released_ + ahead_; });
    if (stop_ || next_ == segments_.size()) return std::nullopt;
    return next_++;
  }

  Segment& segment(std::size_t k) { return segments_[k]; }

  // Set once the call ends: segments under way need not be finished.
  const CancelFlag& stopping() const { return stopping_; }

  void finished(std::size_t k, Result<void> r) {
    std::lock_guard lock(mutex_);
    segments_[k].status = r.ok() ? Segment::Status::done : Segment::Status::failed;
    if (!r.ok()) segments_[k].error = fail(r.error());
    changed_.notify_all();
  }

  // Waits until segment k is encoded; its error when it failed or `cancel`
  // was set meanwhile.
  Result<void> wait(std::size_t k, const CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (segments_[k].status == Segment::Status::done) return {};
      if (segments_[k].status == Segment::Status::failed) return fail(segments_[k].error.key);
      if (is_set(cancel)) return fail(err::cancelled);
      // The encoder threads notify; the timeout only bounds how late a cancel
      // is seen should none of them be running.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Frees segment k: an encoder thread may start one more.
  void release(std::size_t k) {
    std::lock_guard lock(mutex_);
    segments_[k] = Segment{};
    released_ = k + 1;
    changed_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Segment> segments_;
  std::size_t ahead_;
  std::size_t next_ = 0, released_ = 0;
  bool stop_ = false;
  CancelFlag stopping_{false};
};

// Hands the packets of `s` in slots [from, to) to `sink`.
bool write_slots(const Segment& s, std::size_t from, std::size_t to, const PacketSink& sink) {
  AVPacket* p = av_packet_alloc();
  if (!p) return false;
  bool ok = true;
  for (std::size_t slot = std::max(from, s.first_slot); ok && slot < to && slot - s.first_slot < s.packets.size();
       ++slot) {
    const Segment::Packet& q = s.packets[slot - s.first_slot];
    ok = av_new_packet(p, static_cast<int>(q.size)) >= 0;
    if (!ok) break;
    std::copy_n(s.bytes.data() + q.offset, q.size, p->data);
    p->pts = p->dts = q.pts;
    p->duration = q.duration;
    ok = sink(*p);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  return ok;
}

}  // namespace

SegmentPlan plan_segments(std::size_t samples) {
  const std::size_t frames = (samples + kFrame - 1) / kFrame;
  const std::size_t per = std::max(kMinFrames, frames / kSegments);
  const std::size_t count = frames / per;  // at most kSegments; the last one takes the rest
  // With two, the second one's pre-roll would reach back to the start: the
  // split would only add work.
  if (count < 3) return {frames, 1};
  return {per, count};
}

int window_of(std::span<const std::uint8_t> packet) {
  std::size_t at = 0;  // in bits
  const auto bits = [&](unsigned n) -> int {
    if (at + n > 8 * packet.size()) return -1;
    int v = 0;
    for (unsigned i = 0; i < n; ++i, ++at) v = v << 1 | ((packet[at / 8] >> (7 - at % 8)) & 1);
    return v;
  };
  constexpr int kSingleChannel = 0, kFill = 6;
  for (;;) {
    const int id = bits(3);
    if (id == kFill) {  // count (4 bits, 15: plus an 8-bit escape less one), then that many bytes
      int count = bits(4);
      if (count == 15) {
        const int escape = bits(8);
        count = escape < 0 ? -1 : count + escape - 1;
      }
      if (count < 0) return -1;
      at += 8 * static_cast<std::size_t>(count);
      continue;
    }
    // Element tag (4), global gain (8), ics_reserved_bit (1), then the
    // window sequence (2) and shape (1).
    if (id != kSingleChannel || bits(13) < 0) return -1;
    return bits(3);
  }
}

std::size_t choose_seam(std::size_t first, std::span<const int> earlier, std::span<const int> later) {
  const std::size_t n = std::min({earlier.size(), later.size(), kSeamSearch + 1});
  for (std::size_t i = 0; i < n; ++i)
    if (earlier[i] >= 0 && earlier[i] == later[i]) return first + i;
  return first;
}

Result<std::vector<std::size_t>> encode_segments(std::span<const float> samples, std::uint32_t rate,
                                                 std::int64_t bit_rate, bool global_header, unsigned threads,
                                                 const CancelFlag& cancel, const PacketSink& sink) {
  const SegmentPlan plan = plan_segments(samples.size());
  const std::size_t frames = (samples.size() + kFrame - 1) / kFrame;
  threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, plan.count));
  Queue queue(plan.count, std::max<std::size_t>(2, 2 * std::size_t{threads}));

  std::vector<std::jthread> workers;
  // However the call ends (a thread that fails to start or a failed
  // allocation among the ways), the encoder threads are told to stop before
  // they are joined, or they would wait for ever for segments to be released:
  // declared after `workers`, this guard goes first.
  struct StopFirst {
    Queue& queue;
    ~StopFirst() { queue.stop(); }
  } stop_first{queue};

  const auto work = [&] {
    while (auto k = queue.take()) {
      Segment& s = queue.segment(*k);
      // An exception leaving the thread would end the process.
      queue.finished(*k, memory::or_too_long([&] {
                       return encode_segment(s, span_of(*k, plan, frames), samples, rate, bit_rate, global_header,
                                             cancel, queue.stopping());
                     }));
    }
  };
  try {
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::system_error& e) {
    return memory::thread_error(e, err::encodeFailed);
  } catch (const std::bad_alloc&) {
    return fail(err::tooLong);
  }

  std::vector<std::size_t> seams;
  std::size_t from = 0;  // the first slot not yet written
  for (std::size_t k = 0; k < plan.count; ++k) {
    if (auto r = queue.wait(k, cancel); !r) return fail(r.error());
    std::size_t to = SIZE_MAX;
    if (k + 1 < plan.count) {
      if (auto r = queue.wait(k + 1, cancel); !r) return fail(r.error());
      const std::size_t first = (k + 1) * plan.frames;
      std::vector<int> earlier, later;
      for (std::size_t slot = first - 1; slot < first + kSeamSearch; ++slot) {
        earlier.push_back(queue.segment(k).window(slot));
        later.push_back(queue.segment(k + 1).window(slot));
      }
      to = choose_seam(first, earlier, later);
      seams.push_back((to - 1) * kFrame);
    }
    if (!write_slots(queue.segment(k), from, to, sink)) return fail(err::encodeFailed);
    from = to;
    queue.release(k);
  }
  return seams;
}

}  // namespace tessmaril_lib::aac::imp
