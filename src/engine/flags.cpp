#include <utility>
#include "engine/flags.hpp"

namespace tessmaril_lib {

// Deliberately leaked: process-wide state must outlive every thread at exit.
PartRecord& CURRENT_PART = *new PartRecord();

void PartRecord::set(std::string path) {
  std::lock_guard g(lock_);
  path_ = std::move(path);
}

void PartRecord::clear() {
  std::lock_guard g(lock_);
  path_.reset();
}

void PartRecord::clear(const std::string& path) {
  std::lock_guard g(lock_);
  if (path_ == path) path_.reset();
}

std::optional<std::string> PartRecord::take() {
  std::lock_guard g(lock_);
  return std::exchange(path_, std::nullopt);
}

std::optional<std::string> PartRecord::peek() const {
  std::lock_guard g(lock_);
  return path_;
}

}  // namespace tessmaril_lib
