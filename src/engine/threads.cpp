#include "engine/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessmaril_lib {

unsigned encoder_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

}  // namespace tessmaril_lib
