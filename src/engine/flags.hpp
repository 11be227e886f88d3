// Process-wide flags shared by the shell and the engine.
//
// `sidon::CANCEL` is the cancel switch of the current run. Every run has a
// flag of its own: begin_run starts a run with a fresh flag; cancel_job,
// quit_app and the end of the page's web process set the current run's flag,
// which is never cleared again. A long job takes the current flag when it is
// dispatched (`token`) and reads only that one for its whole life, so a job
// once cancelled stays cancelled whatever runs begin after it, and a new run
// never waits on the end of an old job. A cancel that comes while no run is
// active holds for every job dispatched until the next begin_run.
// `sidon::NEVER` is never set: work that must run to its end passes it in
// place of a job's flag.
// Flags are relaxed atomics: they carry no data, a reader only needs to see a
// set flag at its next check.
//
// `CURRENT_PART` records the partial export file being written, so the shell
// can delete it on quit and at exit: through the folder its job made it in,
// so that a folder renamed meanwhile loses it all the same (by its path only
// when the record could not keep that folder open). Its lock is held only
// while the value is replaced or taken, never during encoding.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessmaril_lib {

using CancelFlag = std::atomic<bool>;

inline bool is_set(const CancelFlag& flag) { return flag.load(std::memory_order_relaxed); }

// A run's cancel flag as a job keeps it: alive as long as the job holds it.
using CancelToken = std::shared_ptr<const CancelFlag>;

// The cancel switch of the current run. Any thread; never destroyed (worker
// threads may still hold its flags while the process exits).
class RunCancel {
 public:
  // The current run's flag, for a job to keep and read for its whole life.
  CancelToken token() const;
  // Starts a new run with a fresh flag; jobs of earlier runs keep theirs.
  void renew();
  // Cancels the current run: every job holding its flag stops at its next
  // check, now and whatever runs begin later.
  void set();
  // Whether the current run is cancelled.
  bool is_set() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<CancelFlag> current_ = std::make_shared<CancelFlag>(false);
};

namespace sidon {
extern RunCancel& CANCEL;
inline CancelFlag NEVER{false};
}  // namespace sidon

// The lock-guarded record of the partial export file. Never destroyed: worker
// threads may still touch it while the process exits.
class PartRecord {
 public:
  // The file `name` in the folder open at `folder` (the record keeps a
  // descriptor of its own), made as `path`.
  void set(std::string path, int folder, std::string name);
  void clear();
  // Clears the record only while it still names `path`: a job that ends
  // never drops another job's record.
  void clear(const std::string& path);
  // Takes the record, leaving none, and deletes the file it names (through
  // its folder where it has one); failures are ignored. Safe from any thread.
  void remove_file();
  std::optional<std::string> peek() const;

 private:
  void drop();  // the lock is held
  mutable std::mutex lock_;
  std::optional<std::string> path_;
  int folder_ = -1;
  std::string name_;
};

extern PartRecord& CURRENT_PART;

}  // namespace tessmaril_lib
