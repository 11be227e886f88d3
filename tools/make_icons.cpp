// Build-time host tool: renders the application icon from its one drawing
// into every icon file the application needs, and the window's default icon
// as a generated C++ table.
//
//   make_icons <icon.svg> <out folder> <out.cpp>
//
// The out folder receives 32x32.png, 128x128.png, 128x128@2x.png (256 by 256),
// icon.icns (PNG entries from 16 to 512 points) and icon.ico (32-bit images
// from 16 to 48 pixels and a PNG of 256). The generated file defines
// tessmaril_lib::config::WINDOW_ICON (src/config/window_icon.hpp): the 32 by 32
// rendering as straight (not premultiplied) RGBA rows. Files are written only
// when their content changes, so an unchanged icon rebuilds nothing.
//
// The drawing is rasterised by GdkPixbuf's SVG loader (librsvg).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One rendering: straight RGBA rows without padding.
struct Image {
  int size = 0;
  Bytes rgba;
};

bool render(const char* svg, int size, Image& out) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &err);
  if (!pb) {
    std::cerr << "make_icons: cannot render " << svg << " at " << size << ": " << (err ? err->message : "?") << "\n";
    if (err) g_error_free(err);
    return false;
  }
  const bool ok = gdk_pixbuf_get_width(pb) == size && gdk_pixbuf_get_height(pb) == size &&
                  gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4 &&
                  gdk_pixbuf_get_bits_per_sample(pb) == 8;
  if (ok) {
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    out.size = size;
    out.rgba.clear();
    for (int y = 0; y < size; ++y) out.rgba.insert(out.rgba.end(), px + y * stride, px + y * stride + size * 4);
  } else {
    std::cerr << "make_icons: the rendering at " << size << " is not " << size << "x" << size << " RGBA\n";
  }
  g_object_unref(pb);
  return ok;
}

bool png(const Image& img, Bytes& out) {
  // A copy the pixbuf may own: the rows are ours.
  GBytes* data = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, img.size, img.size, img.size * 4);
  g_bytes_unref(data);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, "compression", "9", nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::cerr << "make_icons: cannot encode PNG: " << (err ? err->message : "?") << "\n";
    if (err) g_error_free(err);
    return false;
  }
  out.assign(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + len);
  g_free(buf);
  return true;
}

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xffff);
  put_le16(b, v >> 16);
}

// Apple icon image: "icns", the total length, then (type, length, PNG) entries.
// The types name the pixel size; the "@2x" types repeat a larger rendering.
Bytes icns(const std::map<int, Bytes>& pngs) {
  static const std::pair<const char*, int> kTypes[] = {
      {"icp4", 16}, {"icp5", 32}, {"ic11", 32}, {"ic12", 64}, {"ic07", 128},
      {"ic13", 256}, {"ic08", 256}, {"ic14", 512}, {"ic09", 512},
  };
  Bytes body;
  for (auto [type, size] : kTypes) {
    const Bytes& p = pngs.at(size);
    body.insert(body.end(), type, type + 4);
    put_be32(body, static_cast<std::uint32_t>(p.size() + 8));
    body.insert(body.end(), p.begin(), p.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A 32-bit device-independent bitmap as an icon entry holds it: the header
// with twice the height, BGRA rows bottom-up, then the 1-bit mask (set where
// the pixel is fully transparent, rows padded to 32 bits).
Bytes ico_bitmap(const Image& img) {
  const int n = img.size;
  const int mask_stride = ((n + 31) / 32) * 4;
  Bytes b;
  put_le32(b, 40);
  put_le32(b, static_cast<std::uint32_t>(n));
  put_le32(b, static_cast<std::uint32_t>(2 * n));
  put_le16(b, 1);   // planes
  put_le16(b, 32);  // bits a pixel
  put_le32(b, 0);   // no compression
  put_le32(b, static_cast<std::uint32_t>(n * n * 4 + mask_stride * n));
  for (int i = 0; i < 4; ++i) put_le32(b, 0);  // resolution, palette
  for (int y = n - 1; y >= 0; --y)
    for (int x = 0; x < n; ++x) {
      const std::uint8_t* p = &img.rgba[static_cast<std::size_t>((y * n + x) * 4)];
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  for (int y = n - 1; y >= 0; --y) {
    Bytes row(static_cast<std::size_t>(mask_stride), 0);
    for (int x = 0; x < n; ++x)
      if (img.rgba[static_cast<std::size_t>((y * n + x) * 4 + 3)] == 0)
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// Windows icon: the directory, then each image (bitmaps up to 48, a PNG at 256).
Bytes ico(const std::map<int, Image>& images, const Bytes& png256) {
  std::vector<std::pair<int, Bytes>> entries;
  for (int size : {16, 24, 32, 48}) entries.emplace_back(size, ico_bitmap(images.at(size)));
  entries.emplace_back(256, png256);
  Bytes out;
  put_le16(out, 0);
  put_le16(out, 1);  // icon
  put_le16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& [size, data] : entries) {
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);
    put_le16(out, 1);
    put_le16(out, 32);
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_all(p) == text) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) std::cerr << "make_icons: cannot write " << p << "\n";
  return out.good();
}

bool write_if_changed(const fs::path& p, const Bytes& b) {
  return write_if_changed(p, std::string(b.begin(), b.end()));
}

std::string window_icon_source(const Image& img) {
  std::ostringstream code;
  code << "// Generated by tools/make_icons.cpp from icons/icon.svg. Do not edit.\n"
       << "#include \"config/window_icon.hpp\"\n\nnamespace tessmaril_lib::config {\nnamespace {\n"
       << "const std::uint8_t kRgba[] = {";
  for (std::size_t i = 0; i < img.rgba.size(); ++i) {
    if (i % 24 == 0) code << "\n";
    code << static_cast<unsigned>(img.rgba[i]) << ",";
  }
  code << "};\n}  // namespace\n\nconst IconImage WINDOW_ICON{" << img.size << ", " << img.size
       << ", kRgba};\n\n}  // namespace tessmaril_lib::config\n";
  return code.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_icons <icon.svg> <out folder> <out.cpp>\n";
    return 2;
  }
  const char* svg = argv[1];
  const fs::path dir = argv[2];
  fs::create_directories(dir);

  std::map<int, Image> images;
  std::map<int, Bytes> pngs;
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    if (!render(svg, size, images[size]) || !png(images[size], pngs[size])) return 1;
  }
  const bool ok = write_if_changed(dir / "32x32.png", pngs[32]) && write_if_changed(dir / "128x128.png", pngs[128]) &&
                  write_if_changed(dir / "128x128@2x.png", pngs[256]) &&
                  write_if_changed(dir / "icon.icns", icns(pngs)) &&
                  write_if_changed(dir / "icon.ico", ico(images, pngs[256])) &&
                  write_if_changed(argv[3], window_icon_source(images[32]));
  return ok ? 0 : 1;
}
