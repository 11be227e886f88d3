#include "engine/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessmaril_lib {

namespace {

// The processors this process may run on; empty when the mask cannot be read.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

unsigned processors() {
  const auto n = static_cast<unsigned>(allowed_processors().size());
  return n > 0 ? n : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned encoder_threads() { return std::clamp(processors(), 1u, 8u); }

unsigned model_threads() {
  // A core is known by the list of hardware threads it shares, the same text
  // for each of them.
  std::set<std::string> cores;
  for (int c : allowed_processors()) {
    std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/thread_siblings_list");
    std::string siblings;
    if (!std::getline(f, siblings) || siblings.empty()) return processors();
    cores.insert(siblings);
  }
  return cores.empty() ? processors() : static_cast<unsigned>(cores.size());
}

}  // namespace tessmaril_lib
