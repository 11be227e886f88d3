/*
 * Finds embedded files by exact path and decompresses them with brotli into a new buffer on each
 * call. serve_asset does its own lookup.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

namespace tessmaril_lib {

const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path) {
  // Linear scan: when a path appears twice, the first entry wins.
  for (const EmbeddedFile& f : table.files)
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> serve_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedFile* f = find_asset(table, path);
  if (!f) return std::nullopt;
  // One byte of headroom tells a stream that runs longer than recorded.
  std::vector<std::uint8_t> out(f->original_size + 1);
  std::size_t out_size = out.size();
  // A recorded size of 100 gives a 101-byte buffer, so a result of 101 bytes, or one that does not
  // fit, is refused.
  if (BrotliDecoderDecompress(f->size, f->data, &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != f->original_size)
    return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace tessmaril_lib
