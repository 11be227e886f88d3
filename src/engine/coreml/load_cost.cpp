#include "engine/coreml/load_cost.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/address_space.hpp"
#include "engine/coreml/pool_threads.hpp"
#include "engine/coreml/runner.hpp"

namespace tessmaril_lib::coreml {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The figures of load_cost.hpp, rounded up: the runtime's own (7.3 MiB), the
// windows' (24 MiB), and a package while it loads, as a multiple of its size
// (2.0 measured with external weights, 2.1 with weights inside model.onnx).
constexpr std::uint64_t kRuntime = 8 * kMiB;
constexpr std::uint64_t kWindows = 24 * kMiB;
constexpr double kWhileLoading = 2.1;

std::uint64_t while_loading(std::uint64_t bytes) { return static_cast<std::uint64_t>(kWhileLoading * static_cast<double>(bytes)); }

}  // namespace

std::uint64_t package_bytes(const std::string& package) {
  std::error_code ec;
  std::uint64_t bytes = 0;
  for (auto it = std::filesystem::directory_iterator(package, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

memory::FixedCost pair_cost(std::uint64_t predictor_bytes, std::uint64_t vocoder_bytes, bool loaded) {
  if (loaded) return memory::FixedCost{kWindows, 0};
  const std::uint64_t p = predictor_bytes, v = vocoder_bytes;
  const std::uint64_t most = std::max({while_loading(p), p + while_loading(v), p + v + kWindows});
  const std::uint64_t threads = 2 * std::uint64_t{pool_threads_per_session()};
  return memory::FixedCost{kRuntime + most + threads * PoolThreads::bytes_per_thread(),
                           threads * memory::heap_bytes_per_thread()};
}

}  // namespace tessmaril_lib::coreml
