// The application icon: the files the build renders for every platform's
// bundle and the window's compiled-in default icon, read back through
// GdkPixbuf's own PNG, ICNS and ICO decoders.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/window_icon.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;  // straight RGBA rows, no padding
};

std::string icon_path(const std::string& name) { return std::string(TESSMARIL_BINARY_DIR) + "/icons/" + name; }

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// Decodes an image of any format GdkPixbuf knows; width 0 when it cannot.
Decoded decode(const Bytes& data) {
  Decoded out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb && gdk_pixbuf_get_n_channels(pb) == 4 && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
    out.width = gdk_pixbuf_get_width(pb);
    out.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    for (int y = 0; y < out.height; ++y)
      out.rgba.insert(out.rgba.end(), px + y * stride, px + y * stride + out.width * 4);
  }
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return out;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le16(const Bytes& b, std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The pixel at x, y.
const std::uint8_t* at(const Decoded& d, int x, int y) {
  return &d.rgba[static_cast<std::size_t>((y * d.width + x) * 4)];
}

// The bytes from `from` up to `to`.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(WindowIcon, IsThe32PixelIconFileAndShowsTheMicrophoneOnItsTile) {
  const auto& icon = tessmaril_lib::config::WINDOW_ICON;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  const Decoded file = decode(read_bytes(icon_path("32x32.png")));
  ASSERT_EQ(file.width, 32);
  EXPECT_EQ(file.rgba, Bytes(icon.rgba.begin(), icon.rgba.end()));

  const Decoded d{32, 32, Bytes(icon.rgba.begin(), icon.rgba.end())};
  // Transparent corners outside the rounded tile, a dark opaque tile, and
  // the white microphone in its middle.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(d, x, y)[3], 0) << x << "," << y;
  const std::uint8_t* tile = at(d, 6, 26);
  EXPECT_EQ(tile[3], 255);
  EXPECT_LT(tile[0] + tile[1] + tile[2], 3 * 64);
  int white = 0;
  for (int y = 8; y < 24; ++y)
    for (int x = 8; x < 24; ++x) {
      const std::uint8_t* p = at(d, x, y);
      white += p[0] > 200 && p[1] > 200 && p[2] > 200 && p[3] == 255;
    }
  EXPECT_GT(white, 20);
}

TEST(IconFiles, DecodeAtTheSizesTheirNamesPromise) {
  const Decoded reference32 = decode(read_bytes(icon_path("32x32.png")));
  const Decoded reference256 = decode(read_bytes(icon_path("128x128@2x.png")));
  for (auto [name, size] : {std::pair{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}}) {
    const Decoded d = decode(read_bytes(icon_path(name)));
    EXPECT_EQ(d.width, size) << name;
    EXPECT_EQ(d.height, size) << name;
  }

  // icon.icns: "icns", its length, then entries of a type, a length and a
  // PNG whose size the type names, ending exactly at the end of the file.
  const std::map<std::string, int> icns_sizes{{"icp4", 16}, {"icp5", 32}, {"ic11", 32},  {"ic12", 64}, {"ic07", 128},
                                              {"ic13", 256}, {"ic08", 256}, {"ic14", 512}, {"ic09", 512}};
  const Bytes icns = read_bytes(icon_path("icon.icns"));
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::map<std::string, Decoded> entries;
  for (std::size_t pos = 8; pos < icns.size();) {
    ASSERT_LE(pos + 8, icns.size());
    const Bytes tag = slice(icns, pos, pos + 4);
    const std::string type(tag.begin(), tag.end());
    const std::uint32_t len = be32(icns, pos + 4);
    ASSERT_GE(len, 8u) << type;
    ASSERT_LE(pos + len, icns.size()) << type;
    entries[type] = decode(slice(icns, pos + 8, pos + len));
    pos += len;
  }
  ASSERT_EQ(entries.size(), icns_sizes.size());
  for (const auto& [type, size] : icns_sizes) {
    EXPECT_EQ(entries[type].width, size) << type;
    EXPECT_EQ(entries[type].height, size) << type;
  }
  EXPECT_EQ(entries["icp5"].rgba, reference32.rgba);
  EXPECT_EQ(entries["ic08"].rgba, reference256.rgba);
  EXPECT_EQ(decode(icns).width, 512) << "the ICNS decoder takes the whole file";

  // icon.ico: the directory, and every image in it decodes on its own at its
  // listed size: a bitmap as a one-image icon file through the ICO decoder,
  // a PNG entry as PNG.
  const Bytes ico = read_bytes(icon_path("icon.ico"));
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0u);
  EXPECT_EQ(le16(ico, 2), 1u);
  const std::uint32_t count = le16(ico, 4);
  ASSERT_LE(6 + 16 * count, ico.size());
  std::map<int, Decoded> images;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const int size = ico[e] == 0 ? 256 : ico[e];
    EXPECT_EQ(ico[e + 1], ico[e]) << "square";
    const std::uint32_t len = le32(ico, e + 8), offset = le32(ico, e + 12);
    ASSERT_LE(std::uint64_t{offset} + len, ico.size()) << size;
    const Bytes image = slice(ico, offset, std::size_t{offset} + len);
    if (image.size() >= 4 && image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') {
      images[size] = decode(image);  // a PNG entry, as large icons are stored
    } else {
      // A bitmap: the header with a count of one, this entry pointing right behind it, the image.
      Bytes single{0, 0, 1, 0, 1, 0};
      const Bytes fields = slice(ico, e, e + 12);
      single.insert(single.end(), fields.begin(), fields.end());
      for (int k = 0; k < 4; ++k) single.push_back(static_cast<std::uint8_t>(22u >> (8 * k)));
      single.insert(single.end(), image.begin(), image.end());
      images[size] = decode(single);
    }
    EXPECT_EQ(images[size].width, size) << size;
    EXPECT_EQ(images[size].height, size) << size;
  }
  EXPECT_EQ(images.size(), 5u);
  ASSERT_TRUE(images.count(32));
  EXPECT_EQ(images[32].rgba, reference32.rgba) << "the bitmap's rows and channels in order";
  ASSERT_TRUE(images.count(256));
  EXPECT_EQ(images[256].rgba, reference256.rgba);
}

}  // namespace
