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

std::array<std::uint8_t, 44> header(std::uint64_t samples, std::uint32_t rate, std::uint16_t bytes) {
  const auto data = static_cast<std::uint32_t>(samples * bytes);  // modulo 2^32
  std::array<std::uint8_t, 44> h{};
  std::uint8_t* p = h.data();
  std::copy_n("RIFF", 4, p);
  put_u32(p + 4, 36u + data);
  std::copy_n("WAVEfmt ", 8, p + 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // integer PCM
  put_u16(p + 22, 1);  // mono
  put_u32(p + 24, rate);
  put_u32(p + 28, rate * bytes);
  put_u16(p + 32, bytes);
  put_u16(p + 34, static_cast<std::uint16_t>(8 * bytes));
  std::copy_n("data", 4, p + 36);
  put_u32(p + 40, data);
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
                       std::string_view failure, const CancelFlag& cancel) {
  const Error failed = fail(failure);
  if (fd < 0) return failed;
  files::OutFile out(fd, kBufferBytes);
  const auto h = header(samples.size(), rate, Bytes);
  if (!out.write(h)) return failed;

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

Result<void> write_wav24(int fd, std::span<const float> samples, std::uint32_t rate, const CancelFlag& cancel) {
  return write_pcm<3>(fd, samples, rate, 8388607.0f, err::saveFailed, cancel);
}

Result<void> write_wav24(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                         const CancelFlag& cancel) {
  return write_wav24(files::create_fresh(path), samples, rate, cancel);
}

Result<void> write_wav(const std::string& path, std::span<const float> samples, std::uint32_t rate) {
  return write_pcm<2>(files::create_fresh(path), samples, rate, 32767.0f, err::encodeFailed, sidon::NEVER);
}

}  // namespace tessmaril_lib::audio
