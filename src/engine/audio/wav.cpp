#include "engine/audio/wav.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/files.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::audio {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A size field of the 64-bit form: the real value is in the ds64 chunk.
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;

struct Header {
  std::array<std::uint8_t, 80> bytes{};
  std::size_t size = 0;
};

// The plain 44-byte header, or, when the RIFF size (36 + data bytes) passes
// `plain_limit`, the 64-bit form: "RF64" with both 32-bit sizes 0xFFFFFFFF
// and a ds64 chunk ahead of the format chunk holding the RIFF size, the data
// size, the sample count and an empty table (80 bytes). The form is chosen
// here, up front, since the sample count is known before the first byte.
Header header(std::uint64_t samples, std::uint32_t rate, std::uint16_t bytes, std::uint64_t plain_limit) {
  const std::uint64_t data = samples * bytes;
  const bool wide = 36 + data > plain_limit;
  Header h;
  std::uint8_t* p = h.bytes.data();
  std::copy_n(wide ? "RF64" : "RIFF", 4, p);
  std::copy_n("WAVE", 4, p + 8);
  p += 12;
  if (wide) {
    std::copy_n("ds64", 4, p);
    put_u32(p + 4, 28);
    put_u64(p + 8, 72 + data);  // the whole file less the first 8 bytes
    put_u64(p + 16, data);
    put_u64(p + 24, samples);   // mono: one sample per frame
    put_u32(p + 32, 0);         // no table of other chunks' sizes
    p += 36;
  }
  std::copy_n("fmt ", 4, p);
  put_u32(p + 4, 16);
  put_u16(p + 8, 1);  // integer PCM
  put_u16(p + 10, 1);  // mono
  put_u32(p + 12, rate);
  put_u32(p + 16, rate * bytes);
  put_u16(p + 20, bytes);
  put_u16(p + 22, static_cast<std::uint16_t>(8 * bytes));
  std::copy_n("data", 4, p + 24);
  put_u32(p + 28, wide ? kSizeInDs64 : static_cast<std::uint32_t>(data));
  p += 32;
  h.size = static_cast<std::size_t>(p - h.bytes.data());
  put_u32(h.bytes.data() + 4, wide ? kSizeInDs64 : static_cast<std::uint32_t>(h.size - 8 + data));
  return h;
}

// Clip, scale in f32, truncate toward zero.
inline std::int32_t quantise(float x, float full_scale) {
  return saturate_cast<std::int32_t>(clip_unit(x) * full_scale);
}

// Writes header and samples of `Bytes` bytes each into `fd`, which it takes
// and closes; `failure` on any failure, "err.cancelled" once `cancel` is set.
template <std::uint16_t Bytes>
Result<void> write_pcm(int fd, std::span<const float> samples, std::uint32_t rate, float full_scale,
                       std::string_view failure, const CancelFlag& cancel, std::uint64_t plain_limit) {
  const Error failed = fail(failure);
  if (fd < 0) return failed;
  files::OutFile out(fd, kBufferBytes);
  const Header h = header(samples.size(), rate, Bytes, plain_limit);
  if (!out.write(std::span(h.bytes).first(h.size))) return failed;

  std::vector<std::uint8_t> chunk(kBufferBytes - kBufferBytes % Bytes);
  const std::size_t per_chunk = chunk.size() / Bytes;
  for (std::size_t at = 0; at < samples.size(); at += per_chunk) {
    if (is_set(cancel)) return fail(err::cancelled);
    const std::size_t n = std::min(per_chunk, samples.size() - at);
    std::uint8_t* p = chunk.data();
    for (float x : samples.subspan(at, n)) {
      const auto v = static_cast<std::uint32_t>(quantise(x, full_scale));
      for (std::uint16_t b = 0; b < Bytes; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
    if (!out.write(std::span(chunk.data(), n * Bytes))) return failed;
  }
  if (!out.close()) return failed;
  return {};
}

}  // namespace

namespace imp {

Result<void> write_wav24(int fd, std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel,
                         std::uint64_t plain_limit) {
  return write_pcm<3>(fd, samples, rate, 8388607.0f, err::saveFailed, cancel, plain_limit);
}

Result<void> write_wav(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint64_t plain_limit) {
  return write_pcm<2>(files::create_fresh(path), samples, rate, 32767.0f, err::encodeFailed, sidon::NEVER,
                      plain_limit);
}

}  // namespace imp

Result<void> write_wav24(int fd, std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel) {
  return imp::write_wav24(fd, samples, rate, cancel, imp::kPlainLimit);
}

Result<void> write_wav24(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                         const CancelFlag& cancel) {
  return write_wav24(files::create_fresh(path), samples, rate, cancel);
}

Result<void> write_wav(const std::string& path, std::span<const float> samples, std::uint32_t rate) {
  return imp::write_wav(path, samples, rate, imp::kPlainLimit);
}

}  // namespace tessmaril_lib::audio
