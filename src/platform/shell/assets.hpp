// The embedded front end: the built page's files, brotli-compressed at build
// time into a table of path and bytes (tools/embed_assets.cpp writes it).
//
//   auto body = serve_asset(ui_asset_table(), "/index.html");
//   if (!body) respond_not_found();
//
// The table is constant data: safe from any thread. Every request
// decompresses into a buffer of its own; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessmaril_lib {

struct EmbeddedFile {
  std::string_view path;  // absolute within the front end: "/index.html"
  std::string_view mime;  // Content-Type sent with it
  const std::uint8_t* data;
  std::size_t size;       // compressed
  std::size_t original_size;
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  // Hash sources ('sha256-...') of the inline scripts of the built pages,
  // added to the policy's script sources.
  std::span<const std::string_view> script_hashes;
};

// The application's table (generated at build time).
const AssetTable& ui_asset_table();

// The entry at exactly `path` (no case folding, no normalisation), or null.
const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes of the entry at `path`; none when the table lacks the
// path or the stored bytes do not decompress to their recorded size.
std::optional<std::vector<std::uint8_t>> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace tessmaril_lib
