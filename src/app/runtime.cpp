/*
 * Runs `work` on a detached thread of its own. `on_lost` sits behind a shared pointer, so the
 * thread and this launcher can both reach it. It gets err::startFailed when `work` throws, or the
 * key from memory::thread_error when the thread cannot be created.
 */
#include "app/runtime.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "engine/address_space.hpp"
#include "engine/errors.hpp"

namespace tessmaril_lib {

void spawn_blocking(std::function<void()> work, std::function<void(std::string_view key)> on_lost) {
  auto lost = std::make_shared<std::function<void(std::string_view)>>(std::move(on_lost));
  try {
    std::thread([work = std::move(work), lost]() {
      try {
        work();
      } catch (...) {
        (*lost)(err::startFailed);
      }
    }).detach();
  } catch (const std::system_error& e) {
    (*lost)(memory::thread_error(e, err::startFailed).key);
  } catch (...) {
    (*lost)(err::startFailed);
  }
}

}  // namespace tessmaril_lib
