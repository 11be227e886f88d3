#include "app/runtime.hpp"

#include <memory>
#include <thread>

namespace tessmaril_lib {

void spawn_blocking(std::function<void()> work, std::function<void()> on_lost) {
  auto lost = std::make_shared<std::function<void()>>(std::move(on_lost));
  try {
    std::thread([work = std::move(work), lost]() {
      try {
        work();
      } catch (...) {
        (*lost)();
      }
    }).detach();
  } catch (...) {
    (*lost)();
  }
}

}  // namespace tessmaril_lib
