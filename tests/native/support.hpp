// Helpers shared by the native tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace tessmaril_test {

// Sanitizer runtimes reserve terabytes of address space and shadow every
// allocation: neither an address-space limit nor peak memory means anything
// there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

// The names of a folder's entries, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& folder);

// A fresh, private folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The names of the folder's entries, sorted.
  std::vector<std::string> entries() const;
  // Removes every entry, leaving the folder empty.
  void clear() const;

 private:
  std::filesystem::path path_;
};

// Dispatches one command and waits for its answer. `channel` collects the
// progress messages of a channel argument written {"__channel":1}.
struct Outcome {
  bool handled = false;
  tessmaril_lib::Reply reply;
  std::vector<std::string> messages;
};
Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
             tessmaril_lib::AppState* state = nullptr);

// A program run to its end or to a deadline, whichever comes first, in a
// process of its own. Its peak memory is the measure the benchmarks take:
// the resident high-water mark the kernel reports for the child.
struct ChildRun {
  bool ended = false;  // on its own, before the deadline (else killed)
  int exit_code = -1;  // when it exited normally
  std::string out;     // standard output
  double seconds = 0;
  double peak_mib = 0;
};
// Runs `argv` (argv[0] an absolute path) with `input` on its standard input
// and standard error discarded.
ChildRun run_child(const std::vector<std::string>& argv, std::chrono::seconds deadline,
                   const std::string& input = {});

// What a child forked from the test process said, and how it ended.
struct ForkedRun {
  std::string answer;
  bool exited = false;  // by exiting, not by a signal
  int signal = 0;       // the signal that ended it, when one did
};
// Forks and runs `work` in the child, which answers through `say` (from any
// of its threads): the text goes back to the test and the child exits at
// once. A child that returns from `work` without a word exits with none.
// The child has this process's memory (and only the calling thread), so it
// can change its own limits and call the library directly.
using Say = std::function<void(std::string_view)>;
ForkedRun in_child(const std::function<void(const Say& say)>& work);

// A helper program built beside the tests (tm-decode, tm-dispatch).
std::string built(const std::string& program);

}  // namespace tessmaril_test

namespace tessmaril_test {

// Dispatches one command without waiting: `on_message` (may be empty) gets
// each message its channel posts, on the command's thread, before the
// command goes on. Fails the test when the name is not handled.
std::future<tessmaril_lib::Reply> dispatch_async(const std::string& name, nlohmann::json args,
                                                 std::function<void(const std::string& message)> on_message);

}  // namespace tessmaril_test
