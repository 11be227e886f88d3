#include "engine/sidon/flac.hpp"

#include <FLAC/stream_encoder.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/address_space.hpp"
#include "engine/files.hpp"
#include "engine/memory_budget.hpp"
#include "engine/numeric.hpp"
#include "engine/sidon/flac_format.hpp"
#include "engine/threads.hpp"

// Exported by libFLAC but declared only in its internal headers (the flac
// tool uses them for --no-md5-sum and its tests): our writer computes the MD5
// once over the whole stream, and verbatim subframes are not among the kinds
// we allow.
extern "C" {
FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);
FLAC__bool FLAC__stream_encoder_disable_verbatim_subframes(FLAC__StreamEncoder* encoder, FLAC__bool value);
}

namespace tessmaril_lib::sidon {

namespace {

Error enc() { return fail(err::encodeFailed); }
Error save() { return fail(err::saveFailed); }

constexpr std::size_t kBlocksPerThread = 64;
constexpr std::size_t kWriteBuffer = 8192;
constexpr unsigned kMaxThreads = 8;

struct EncoderFree {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderFree>;

struct Md5Free {
  void operator()(AVMD5* m) const { av_free(m); }
};

Encoder configured(std::uint32_t rate) {
  Encoder e(FLAC__stream_encoder_new());
  if (!e) return e;
  FLAC__StreamEncoder* p = e.get();
  const bool ok = FLAC__stream_encoder_set_verify(p, false) && FLAC__stream_encoder_set_channels(p, 1) &&
                  FLAC__stream_encoder_set_bits_per_sample(p, flac::kBitsPerSample) &&
                  FLAC__stream_encoder_set_sample_rate(p, rate) &&
                  FLAC__stream_encoder_set_blocksize(p, flac::kBlockSize) &&
                  FLAC__stream_encoder_set_max_lpc_order(p, 10) &&
                  FLAC__stream_encoder_set_qlp_coeff_precision(p, 15) &&
                  // libFLAC reads the parameter with strtod, which follows the
                  // locale the desktop toolkit sets: "0.4" would read as 0
                  // where decimals are written with a comma.
                  FLAC__stream_encoder_set_apodization(p, "tukey(4e-1)") &&
                  FLAC__stream_encoder_set_do_qlp_coeff_prec_search(p, false) &&
                  FLAC__stream_encoder_set_do_exhaustive_model_search(p, false) &&
                  FLAC__stream_encoder_disable_verbatim_subframes(p, true) &&
                  FLAC__stream_encoder_set_do_md5(p, false);
  if (!ok) e.reset();
  return e;
}

// One encoder thread's share of a pass: consecutive blocks, quantised into
// its own stretch of the pass buffer, and the frames they became, already
// carrying their numbers in the whole stream.
struct Group {
  std::span<const float> input;
  std::span<FLAC__int32> samples;
  std::uint32_t first_number = 0;
  std::vector<std::uint8_t> bytes;  // the frames back to back
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;  // block size, bytes
  Result<void> status;  // "err.tooLong" when memory ran out, else "err.encodeFailed"
};

// Clip, scale in f32, truncate toward zero: -8,388,607 ... 8,388,607.
inline FLAC__int32 quantise(float x) {
  return saturate_cast<FLAC__int32>(clip_unit(x) * 8388607.0f);
}

FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                       uint32_t samples, uint32_t, void* data) {
  auto* g = static_cast<Group*>(data);
  // The library's own stream header (no samples) is not ours to write.
  if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  const std::size_t before = g->bytes.size();
  const auto number = static_cast<std::uint64_t>(g->first_number) + g->frames.size();
  // Nothing may be thrown back through the library's C frames.
  g->status = memory::or_too_long([&]() -> Result<void> {
    if (number > 0x7FFFFFFFu ||
        !flac::append_renumbered(g->bytes, std::span(buffer, bytes), static_cast<std::uint32_t>(number)))
      return enc();
    g->frames.emplace_back(samples, g->bytes.size() - before);
    return {};
  });
  return g->status ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderWriteStatus discard(const FLAC__StreamEncoder*, const FLAC__byte[], size_t, uint32_t,
                                       uint32_t, void*) {
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

bool settings_accepted(std::uint32_t rate) {
  Encoder e = configured(rate);
  if (!e) return false;
  if (FLAC__stream_encoder_init_stream(e.get(), discard, nullptr, nullptr, nullptr, nullptr) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return false;
  return FLAC__stream_encoder_finish(e.get());
}

// Throws nothing: the library allocates with malloc and reports a failure,
// and collect() catches what its own allocations throw.
void encode_group(Group& g, std::uint32_t rate) {
  std::transform(g.input.begin(), g.input.end(), g.samples.begin(), quantise);
  Encoder e = configured(rate);
  if (!e || FLAC__stream_encoder_init_stream(e.get(), collect, nullptr, nullptr, nullptr, &g) !=
                FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    g.status = enc();
    return;
  }
  const FLAC__int32* channel[1] = {g.samples.data()};
  bool ok = FLAC__stream_encoder_process(e.get(), channel, static_cast<uint32_t>(g.samples.size()));
  ok = FLAC__stream_encoder_finish(e.get()) && ok;
  const std::size_t blocks = (g.samples.size() + flac::kBlockSize - 1) / flac::kBlockSize;
  if (g.status && !(ok && g.frames.size() == blocks)) g.status = enc();
}

// Feeds samples, quantised, to the MD5 as FLAC defines it for 24 bits: three
// bytes each, least significant first.
void md5_update(AVMD5* md5, std::span<const float> samples) {
  constexpr std::size_t kChunk = 16384;
  std::uint8_t bytes[3 * kChunk];
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, samples.size() - at);
    std::uint8_t* p = bytes;
    for (float x : samples.subspan(at, n)) {
      const auto v = static_cast<std::uint32_t>(quantise(x));
      *p++ = static_cast<std::uint8_t>(v);
      *p++ = static_cast<std::uint8_t>(v >> 8);
      *p++ = static_cast<std::uint8_t>(v >> 16);
    }
    av_md5_update(md5, bytes, 3 * n);
  }
}

// Quantises and encodes one pass on up to `threads` encoder threads while
// this thread takes it into the MD5. `buffer` holds the pass's integers.
// A thread that could not start answers its key (memory::thread_error).
Result<void> encode_pass(std::vector<Group>& groups, std::span<const float> pass, std::vector<FLAC__int32>& buffer,
                 std::uint32_t first_number, unsigned threads, std::uint32_t rate, AVMD5* md5) {
  buffer.resize(pass.size());
  const std::size_t blocks = (pass.size() + flac::kBlockSize - 1) / flac::kBlockSize;
  const std::size_t per_thread = (blocks + threads - 1) / threads;
  const std::size_t count = (blocks + per_thread - 1) / per_thread;
  groups.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * per_thread * flac::kBlockSize;
    const std::size_t to = std::min((i + 1) * per_thread * flac::kBlockSize, pass.size());
    Group& g = groups[i];
    g.input = pass.subspan(from, to - from);
    g.samples = std::span(buffer).subspan(from, to - from);
    g.first_number = first_number + static_cast<std::uint32_t>(i * per_thread);
    g.bytes.clear();
    g.frames.clear();
    g.status = {};
  }
  std::vector<std::jthread> workers;
  Result<void> started;
  try {
    for (Group& g : groups) workers.emplace_back([&g, rate] { encode_group(g, rate); });
  } catch (const std::system_error& e) {
    started = memory::thread_error(e, err::encodeFailed);
  }
  md5_update(md5, pass);
  return started;  // the workers join here
}

}  // namespace

unsigned flac_threads() { return encoder_threads(); }

Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                        const CancelFlag& cancel) {
  return write_flac(samples, rate, path, flac_threads(), cancel);
}

Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, const std::string& path,
                        unsigned threads, const CancelFlag& cancel) {
  if (!settings_accepted(rate)) return enc();
  return write_flac(samples, rate, files::create_fresh(path), threads, cancel);
}

Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, int fd, const CancelFlag& cancel) {
  return write_flac(samples, rate, fd, flac_threads(), cancel);
}

Result<void> write_flac(std::span<const float> samples, std::uint32_t rate, int fd, unsigned threads,
                        const CancelFlag& cancel) {
  if (fd < 0) return save();
  files::OutFile out(fd, kWriteBuffer);  // owns fd from here on
  if (!settings_accepted(rate)) return enc();
  flac::StreamInfo info;
  info.rate = rate;
  auto header = flac::stream_header(info);
  if (!header) return enc();

  if (!out.write(*header)) return save();

  threads = std::clamp(threads, 1u, kMaxThreads);
  std::unique_ptr<AVMD5, Md5Free> md5(av_md5_alloc());
  if (!md5) return enc();
  av_md5_init(md5.get());

  const std::size_t pass_len = threads * kBlocksPerThread * flac::kBlockSize;
  std::vector<FLAC__int32> buffer;  // reused from pass to pass
  std::vector<Group> groups;
  std::uint64_t frames_done = 0;
  for (std::size_t at = 0; at < samples.size(); at += pass_len) {
    if (is_set(cancel)) return fail(err::cancelled);
    const auto pass = samples.subspan(at, std::min(pass_len, samples.size() - at));
    if (frames_done > 0x7FFFFFFFu) return enc();
    if (auto r = encode_pass(groups, pass, buffer, static_cast<std::uint32_t>(frames_done), threads, rate, md5.get()); !r)
      return fail(r.error());
    for (const Group& g : groups) {
      if (!g.status) return fail(g.status.error());
      for (const auto& [block, bytes] : g.frames) info.add_frame(block, bytes);
      if (!out.write(g.bytes)) return save();
    }
    frames_done += (pass.size() + flac::kBlockSize - 1) / flac::kBlockSize;
  }

  av_md5_final(md5.get(), info.md5.data());
  if (!out.flush()) return save();
  header = flac::stream_header(info);
  if (!header) return enc();
  if (!out.write_at(0, *header)) return save();
  if (!out.close()) return save();
  return {};
}

}  // namespace tessmaril_lib::sidon
