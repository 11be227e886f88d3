#include <utility>
#include "engine/flags.hpp"

namespace tessmaril_lib {

// Deliberately leaked: process-wide state must outlive every thread at exit.
PartRecord& CURRENT_PART = *new PartRecord();
RunCancel& sidon::CANCEL = *new RunCancel();

CancelToken RunCancel::token() const {
  std::lock_guard g(lock_);
  return current_;
}

void RunCancel::renew() {
  auto fresh = std::make_shared<CancelFlag>(false);
  std::lock_guard g(lock_);
  current_ = std::move(fresh);
}

void RunCancel::set() {
  std::lock_guard g(lock_);
  current_->store(true, std::memory_order_relaxed);
}

bool RunCancel::is_set() const {
  std::lock_guard g(lock_);
  return current_->load(std::memory_order_relaxed);
}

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
