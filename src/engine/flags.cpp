/*
 * Defines the two process-wide objects and their lock-guarded methods. RunCancel replaces its
 * shared flag on renew, so tokens handed out earlier keep the old flag; PartRecord holds its own
 * duplicate of the folder descriptor and releases it in drop.
 */
#include "engine/flags.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tessmaril_lib {

// Deliberately leaked: process-wide state must outlive every thread at exit.
PartRecord& CURRENT_PART = *new PartRecord();
RunCancel& sidon::CANCEL = *new RunCancel();

CancelToken RunCancel::token() const {
  std::lock_guard g(lock_);
  return current_;
}

void RunCancel::renew() {
  // The flag is made before the lock is taken, so the lock covers only the swap.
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

void PartRecord::drop() {
  path_.reset();
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  name_.clear();
}

void PartRecord::set(std::string path, int folder, std::string name) {
  // Duplicated outside the lock; a bad folder gives -1, and remove_file then deletes by path.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  std::lock_guard g(lock_);
  drop();
  path_ = std::move(path);
  folder_ = own;
  name_ = std::move(name);
}

void PartRecord::clear() {
  std::lock_guard g(lock_);
  drop();
}

void PartRecord::clear(const std::string& path) {
  std::lock_guard g(lock_);
  if (path_ == path) drop();
}

void PartRecord::remove_file() {
  std::lock_guard g(lock_);
  if (!path_) return;
  // Relative to the kept folder descriptor, so the file is found even when the folder was renamed.
  if (folder_ >= 0)
    (void)::unlinkat(folder_, name_.c_str(), 0);
  else
    (void)::unlink(path_->c_str());
  drop();
}

std::optional<std::string> PartRecord::peek() const {
  std::lock_guard g(lock_);
  return path_;
}

}  // namespace tessmaril_lib
