// Process-wide flags shared by the shell and the engine.
//
// `sidon::CANCEL` is cleared by begin_run and set by cancel_job, quit_app and
// the end of the page's web process; long work reads it between steps and
// answers "err.cancelled". `sidon::NEVER` is never set: work that must run to
// its end passes it in CANCEL's place.
// Both are relaxed atomics: they carry no data, a reader only needs to see a
// set flag at its next check.
//
// `CURRENT_PART` records the partial export file being written, so the shell
// can delete it on quit and at exit. Its lock is held only while the value is
// replaced or taken, never during encoding.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tessmaril_lib {

using CancelFlag = std::atomic<bool>;

inline bool is_set(const CancelFlag& flag) { return flag.load(std::memory_order_relaxed); }

namespace sidon {
inline CancelFlag CANCEL{false};
inline CancelFlag NEVER{false};
}  // namespace sidon

// The lock-guarded record of the partial export file. Never destroyed: worker
// threads may still touch it while the process exits.
class PartRecord {
 public:
  void set(std::string path);
  void clear();
  // Clears the record only while it still names `path`: a job that ends
  // never drops another job's record.
  void clear(const std::string& path);
  // Takes the recorded path, leaving none. Safe from any thread.
  std::optional<std::string> take();
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> path_;
};

extern PartRecord& CURRENT_PART;

}  // namespace tessmaril_lib
