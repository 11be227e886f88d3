/*
 * Writes float samples as AAC in an M4A file along two paths. AacWriter gathers interleaved
 * samples into one frame of kFrame per channel and hands each full frame to a single Encoder,
 * whose packets go straight to the muxer. imp::write_m4a asks plan_segments whether one encoder
 * suffices: if so it drives an AacWriter piece by piece, otherwise it opens the file and track
 * once and lets encode_segments feed the muxer. A writer is used as create, any number of writes,
 * then finish. File and muxer errors come back through muxer.failure().
 */
#include "engine/aac/writer.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/aac/encoder.hpp"
#include "engine/aac/m4a_muxer.hpp"
#include "engine/aac/segments.hpp"
#include "engine/files.hpp"
#include "engine/threads.hpp"

namespace tessmaril_lib::aac {

// For example, 32 becomes 64, 320 becomes 256 and 128 stays 128.
std::uint32_t limit_kbps(std::uint32_t kbps) { return std::clamp(kbps, 64u, 256u); }

namespace imp {

namespace {

// At 48 kHz a piece is about a third of a second (16,384 / 48,000 ≈ 0.34 s) between cancel checks.
constexpr std::size_t kPiece = 16384;  // samples handed to the one encoder between cancel checks

// The file and the encoder whose settings describe its track. Opens the
// encoder at `kbps`; when it refuses that rate, at its own default, with a
// warning.
struct Output {
  M4aMuxer muxer;
  Encoder encoder;
};

// The muxer is created first, so it takes `fd` even when the rate check that follows fails. The
// muxer's wish for a global header is passed to the encoder, and the track is added from the
// encoder's context, so the track describes the encoder that made the packets.
Result<Output> open_output(int fd, std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps) {
  auto muxer = M4aMuxer::create(fd);
  if (!muxer) return fail(muxer.error());
  if (rate == 0 || rate > 0x7FFFFFFFu) return fail(err::encodeFailed);
  const bool global = muxer->wants_global_header();
  kbps = limit_kbps(kbps);
  int status = 0;
  // The limited rate is given in bit/s, e.g. 128 kbit/s becomes 128,000. `status` records why this
  // first attempt was refused, for the warning below.
  auto encoder = Encoder::open(rate, channels, std::int64_t{kbps} * 1000, global, &status);
  if (!encoder) {
    // A bit rate of 0 is the retry after a refusal; this attempt's status is not kept, so the
    // warning reports the first attempt's status.
    encoder = Encoder::open(rate, channels, 0, global);
    if (!encoder) return fail(encoder.error());
    std::fprintf(stderr,
                 "[wendrick aac] kunde inte sätta bithastighet %u kbps (OSStatus %d); använder kodarens standard\n",
                 kbps, status);
  }
  if (!muxer->add_track(encoder->context())) return fail(err::encodeFailed);
  return Output{std::move(*muxer), std::move(*encoder)};
}

}  // namespace

// `pending` holds kFrame × channels floats. `pts` counts samples per channel already given to the
// encoder and stamps the next frame.
struct AacWriter::State {
  Output out;
  std::uint32_t channels;
  std::vector<float> pending;  // one frame of interleaved samples being filled
  std::size_t filled = 0;      // samples per channel in `pending`
  std::int64_t pts = 0;        // samples per channel handed to the encoder

  bool to_file(AVPacket& p) { return out.muxer.write(p); }

  // Encodes only the filled part, so a short last frame is sent as is: 300 stereo samples are 600
  // floats, and pts moves on by 300. pts and `filled` advance even when encoding fails.
  bool encode_pending() {
    const bool ok = out.encoder.encode(std::span(pending).first(filled * channels), pts,
                                       [this](AVPacket& p) { return to_file(p); });
    pts += static_cast<std::int64_t>(filled);
    filled = 0;
    return ok;
  }
};

AacWriter::AacWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
AacWriter::AacWriter(AacWriter&&) noexcept = default;
AacWriter& AacWriter::operator=(AacWriter&&) noexcept = default;
AacWriter::~AacWriter() = default;

std::uint32_t AacWriter::channels() const { return s_->channels; }

Result<AacWriter> AacWriter::create(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                    std::uint32_t kbps) {
  return create(files::create_fresh(path), rate, channels, kbps);
}

Result<AacWriter> AacWriter::create(int fd, std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps) {
  // 0 channels becomes 1, and 3 or more becomes 2.
  channels = channels == 0 ? 1 : std::min(channels, 2u);
  auto out = open_output(fd, rate, channels, kbps);
  if (!out) return fail(out.error());
  // The pending buffer is sized after construction to one whole frame for the chosen channel
  // count.
  auto s = std::make_unique<State>(State{std::move(*out), channels, {}, 0, 0});
  s->pending.resize(std::size_t{kFrame} * channels);
  return AacWriter(std::move(s));
}

Result<void> AacWriter::write(std::span<const float> interleaved) {
  State& s = *s_;
  const std::size_t c = s.channels;
  // A trailing remainder smaller than one sample per channel is dropped: 5 floats in stereo are 2
  // frames.
  const std::size_t frames = interleaved.size() / c;
  // Each pass copies only what fits in the frame being filled. If kFrame − 100 samples are already
  // pending and 300 arrive, 100 complete the frame and are encoded, and the other 200 start the
  // next frame.
  for (std::size_t at = 0; at < frames;) {
    const std::size_t n = std::min(kFrame - s.filled, frames - at);
    std::copy_n(interleaved.data() + at * c, n * c, s.pending.data() + s.filled * c);
    s.filled += n;
    at += n;
    if (s.filled == kFrame && !s.encode_pending()) return s.out.muxer.failure();
  }
  return {};
}

// Order matters here: the partial frame first, then the encoder's held-back packets, then the
// muxer's index. The || chain stops at the first step that fails.
Result<void> AacWriter::finish() {
  State& s = *s_;
  if ((s.filled > 0 && !s.encode_pending()) || !s.out.encoder.flush([&s](AVPacket& p) { return s.to_file(p); }) ||
      !s.out.muxer.finish())
    return s.out.muxer.failure();
  return {};
}

Result<std::vector<std::size_t>> write_m4a(const std::string& path, std::span<const float> samples,
                                           std::uint32_t rate, std::uint32_t kbps, unsigned threads,
                                           const CancelFlag& cancel) {
  return write_m4a(files::create_fresh(path), samples, rate, kbps, threads, cancel);
}

Result<std::vector<std::size_t>> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate,
                                           std::uint32_t kbps, unsigned threads, const CancelFlag& cancel) {
  // With a single segment, one mono AacWriter is fed kPiece samples at a time, with cancel checked
  // before each piece, and no seams are answered.
  if (plan_segments(samples.size()).count == 1) {
    auto writer = AacWriter::create(fd, rate, 1, kbps);
    if (!writer) return fail(writer.error());
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
      if (is_set(cancel)) return fail(err::cancelled);
      if (auto r = writer->write(samples.subspan(at, std::min(kPiece, samples.size() - at))); !r)
        return fail(r.error());
    }
    if (auto r = writer->finish(); !r) return fail(r.error());
    return std::vector<std::size_t>{};
  }
  // The encoder opened here never receives samples. Its context's bit_rate, which is the requested
  // rate or the default after a refusal, is what the segment encoders are given, so their packets
  // match the track.
  auto out = open_output(fd, rate, 1, kbps);
  if (!out) return fail(out.error());
  M4aMuxer& muxer = out->muxer;
  auto seams = encode_segments(samples, rate, out->encoder.context().bit_rate, muxer.wants_global_header(),
                               threads, cancel, [&muxer](AVPacket& p) { return muxer.write(p); });
  // A packet the file refused stops the segments as an encoder failure.
  if (!seams) return seams.error() == err::encodeFailed ? muxer.failure() : fail(seams.error());
  // The index is written only after every segment's packets have reached the muxer.
  if (!muxer.finish()) return muxer.failure();
  return seams;
}

}  // namespace imp

Result<void> write_m4a(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint32_t kbps, const CancelFlag& cancel) {
  return write_m4a(files::create_fresh(path), samples, rate, kbps, cancel);
}

Result<void> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate, std::uint32_t kbps,
                       const CancelFlag& cancel) {
  // The seams are dropped; callers of this form only learn success or the error.
  auto r = imp::write_m4a(fd, samples, rate, kbps, encoder_threads(), cancel);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tessmaril_lib::aac
