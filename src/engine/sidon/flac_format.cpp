/*
 * Builds the bytes the FLAC writer lays out itself. StreamInfo collects frame sizes and sample
 * counts, and stream_header packs them bit by bit into "fLaC" plus STREAMINFO. append_renumbered
 * copies a frame from libFLAC under a new frame number, checks its CRC-8 first, then makes both
 * CRCs afresh from the copied bytes.
 */
#include "engine/sidon/flac_format.hpp"

#include <algorithm>

namespace tessmaril_lib::sidon::flac {

void StreamInfo::add_frame(std::uint32_t block, std::size_t bytes) {
  // Sizes are clamped to 32 bits here; stream_header refuses any above 24 bits.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, 0xFFFFFFFFu));
  // A min_frame of 0 means no frame yet, so the first frame sets both bounds.
  min_frame = min_frame == 0 ? size : std::min(min_frame, size);
  max_frame = std::max(max_frame, size);
  samples += block;
}

namespace {

// Most significant bit first, as FLAC lays out every field.
class Bits {
 public:
  explicit Bits(std::span<std::uint8_t> out) : out_(out) {}
  // Only ORs in the one bits, so the buffer must start zeroed, as `h{}` in stream_header does.
  void put(std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      if ((value >> i) & 1u) out_[pos_ / 8] |= static_cast<std::uint8_t>(0x80u >> (pos_ % 8));
      ++pos_;
    }
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

bool fits(std::uint64_t value, unsigned width) { return value < (std::uint64_t{1} << width); }

}  // namespace

std::optional<std::array<std::uint8_t, kHeaderBytes>> stream_header(const StreamInfo& info) {
  // All checks come before any bit is written, so an oversized field yields nothing rather than a
  // header truncated by `put`.
  if (!fits(info.min_block, 16) || !fits(info.max_block, 16) || !fits(info.min_frame, 24) ||
      !fits(info.max_frame, 24) || info.rate == 0 || !fits(info.rate, 20) || info.channels == 0 ||
      info.channels > 8 || info.bits == 0 || info.bits > 32 || !fits(info.samples, 36))
    return std::nullopt;
  std::array<std::uint8_t, kHeaderBytes> h{};
  Bits b(h);
  // 64 bits of marker and block header, then 272 bits of STREAMINFO: 42 bytes in all.
  for (char c : {'f', 'L', 'a', 'C'}) b.put(static_cast<std::uint8_t>(c), 8);
  b.put(1, 1);    // last metadata block
  b.put(0, 7);    // STREAMINFO
  b.put(34, 24);  // its length
  b.put(info.min_block, 16);
  b.put(info.max_block, 16);
  b.put(info.min_frame, 24);
  b.put(info.max_frame, 24);
  b.put(info.rate, 20);
  b.put(info.channels - 1, 3);
  b.put(info.bits - 1, 5);
  b.put(info.samples, 36);
  for (std::uint8_t byte : info.md5) b.put(byte, 8);
  return h;
}

namespace {

template <class T, unsigned Width, T Poly>
constexpr std::array<T, 256> crc_table() {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // Puts the byte in the top bits and shifts most significant bit first, with no reflection,
    // matching crc8 and crc16_from.
    T c = static_cast<T>(i << (Width - 8));
    for (int k = 0; k < 8; ++k) {
      const bool top = (c >> (Width - 1)) & 1u;
      c = static_cast<T>(c << 1);
      if (top) c = static_cast<T>(c ^ Poly);
    }
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc8 = crc_table<std::uint8_t, 8, 0x07>();
constexpr auto kCrc16 = crc_table<std::uint16_t, 16, 0x8005>();

// Takes a starting value so a CRC can continue over more bytes; crc16 starts it at 0.
std::uint16_t crc16_from(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ b) & 0xFFu]);
  return crc;
}

// Bytes of the UTF-8-like number coding, from its first byte; 0 when invalid.
std::size_t coded_number_length(std::uint8_t first) {
  if (first < 0x80) return 1;
  for (std::size_t len = 2; len <= 7; ++len) {
    // For len 2: the mask is 0xE0 and the ones are 0xC0, so 0xC8 & 0xE0 == 0xC0 gives 2.
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> (len + 1));  // len ones, then a zero
    const auto ones = static_cast<std::uint8_t>(0xFF00u >> len);
    if ((first & mask) == ones) return len;
  }
  return 0;
}

// The number coding of FLAC frame headers (UTF-8 extended to 31 bits).
std::size_t code_number(std::uint32_t n, std::uint8_t out[6]) {
  if (n < 0x80) {
    out[0] = static_cast<std::uint8_t>(n);
    return 1;
  }
  // Each extra byte carries six more bits. For example, 512 gives len 2, out[1] = 0x80 and n = 8,
  // then out[0] = 0xC0 | 8 = 0xC8.
  std::size_t len = n < 0x800 ? 2 : n < 0x10000 ? 3 : n < 0x200000 ? 4 : n < 0x4000000 ? 5 : 6;
  for (std::size_t i = len - 1; i > 0; --i) {
    out[i] = static_cast<std::uint8_t>(0x80u | (n & 0x3Fu));
    n >>= 6;
  }
  out[0] = static_cast<std::uint8_t>((0xFF00u >> len) | n);
  return len;
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) crc = kCrc8[crc ^ b];
  return crc;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) { return crc16_from(0, bytes); }

bool append_renumbered(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> frame,
                       std::uint32_t number) {
  // Sync code with the fixed-block-size bit, block-size and rate codes, channel
  // and sample-size byte, the coded number, optional size and rate, CRC-8.
  if (frame.size() < 8 || frame[0] != 0xFF || frame[1] != 0xF8 || number >= 0x80000000u) return false;
  const std::size_t old_len = coded_number_length(frame[4]);
  if (old_len == 0 || old_len > 6) return false;
  const unsigned block_code = frame[2] >> 4, rate_code = frame[2] & 0x0Fu;
  // The optional block-size and rate bytes that follow the coded number, which are needed to find
  // where the CRC-8 sits.
  const std::size_t extra = (block_code == 6 ? 1 : block_code == 7 ? 2 : 0) +
                            (rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0);
  const std::size_t old_header = 4 + old_len + extra + 1;
  if (frame.size() < old_header + 2) return false;
  // Every check comes before the first insert, which is what keeps `out` unchanged on false.
  if (crc8(frame.first(old_header - 1)) != frame[old_header - 1]) return false;

  const std::size_t start = out.size();
  std::uint8_t coded[6];
  const std::size_t len = code_number(number, coded);
  out.insert(out.end(), frame.begin(), frame.begin() + 4);
  out.insert(out.end(), coded, coded + len);
  out.insert(out.end(), frame.begin() + 4 + static_cast<std::ptrdiff_t>(old_len),
             frame.begin() + static_cast<std::ptrdiff_t>(old_header) - 1);
  // The new CRC-8 covers the rebuilt header, since the coded number may have changed length.
  out.push_back(crc8(std::span(out).subspan(start)));
  // The old CRC-16 is dropped, and a new one is computed over the whole rebuilt frame, new CRC-8
  // included.
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(old_header), frame.end() - 2);
  const std::uint16_t crc = crc16(std::span(out).subspan(start));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return true;
}

}  // namespace tessmaril_lib::sidon::flac
