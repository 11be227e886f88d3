#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessmaril_lib {

void run(int, char**) {
  std::fputs("[tessmaril] the desktop window is not part of this build yet\n", stderr);
  std::_Exit(1);
}

}  // namespace tessmaril_lib
