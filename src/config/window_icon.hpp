// The application icon as the window's default icon, compiled in: rendered
// from icons/icon.svg at build time (tools/make_icons.cpp), like the icon
// files installed beside the program.
//
// Constant data: safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tessmaril_lib::config {

struct IconImage {
  int width, height;  // pixels
  // Straight (not premultiplied) RGBA, rows top to bottom, width * 4 bytes each.
  std::span<const std::uint8_t> rgba;
};

// 32 by 32.
extern const IconImage WINDOW_ICON;

}  // namespace tessmaril_lib::config
