/*
 * Turns 16 bytes from the kernel's generator into 32 lowercase hex digits, two per byte.
 */
#include <sys/random.h>

#include <cstdio>

#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // Short reads are topped up; an error or zero-length read gives up with an empty string.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char c : raw) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

}  // namespace tessmaril_lib::shell
