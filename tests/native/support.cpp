/*
 * Test helpers: a temporary folder removed with its contents, running a command in-process through
 * `dispatch_command`, running a program as a child with input, a deadline and its peak memory, and
 * running a function in a forked child that reports one answer. `call` blocks until the command
 * responds or five minutes pass, while `dispatch_async` hands back a future at once. In `call`,
 * the respond and post callbacks and the waiting thread share one mutex-guarded record.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace tessmaril_test {

// Draws random names until one is new: `create_directory` returns false for a folder that already
// exists, so a collision just draws again.
TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("tessmaril-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

// The `error_code` overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Sorted, so tests can compare listings regardless of the order the directory yields them in.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TempDir::entries() const { return entries_of(path_); }

// Uses `remove`, not `remove_all`, so it expects the folder to hold files or empty folders only.
void TempDir::clear() const {
  for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove(e.path());
}

// `Shared` lives behind a `shared_ptr` the callbacks copy, so a reply or message that arrives
// after this function has returned still writes to live state; without `state` the command runs on
// a fresh local `AppState`.
Outcome call(const std::string& name, nlohmann::json args, tessmaril_lib::AppState* state) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<tessmaril_lib::Reply> reply;
    std::vector<std::string> messages;
  };
  auto shared = std::make_shared<Shared>();
  tessmaril_lib::AppState local;
  tessmaril_lib::CommandRequest req;
  req.name = name;
  req.args = std::move(args);
  req.state = state ? state : &local;
  req.respond = [shared](tessmaril_lib::Reply r) {
    std::lock_guard g(shared->m);
    shared->reply = std::move(r);
    shared->cv.notify_all();
  };
  // Only arguments that are an object naming "__channel" get a sink; any others get a null
  // channel.
  req.open_channel = [shared](const nlohmann::json& v) -> tessmaril_lib::ProgressChannel {
    if (!v.is_object() || !v.contains("__channel")) return nullptr;
    auto sink = std::make_shared<tessmaril_lib::ChannelSink>();
    sink->post = [shared](std::string m) {
      std::lock_guard g(shared->m);
      shared->messages.push_back(std::move(m));
      return true;
    };
    return sink;
  };
  Outcome out;
  // An unhandled command returns at once with no reply and no messages.
  out.handled = tessmaril_lib::dispatch_command(std::move(req));
  if (!out.handled) return out;
  std::unique_lock g(shared->m);
  // On timeout the failure is recorded and `reply` stays empty; the messages posted so far are
  // copied either way, under the lock.
  if (!shared->cv.wait_for(g, std::chrono::minutes(5), [&] { return shared->reply.has_value(); }))
    ADD_FAILURE() << name << " never answered";
  else
    out.reply = *shared->reply;
  out.messages = shared->messages;
  return out;
}

ChildRun run_child(const std::vector<std::string>& argv, std::chrono::seconds deadline,
                   const std::string& input) {
  using Clock = std::chrono::steady_clock;
  ChildRun run;
  // Standard input is a socket, so that writing to a child that has already
  // gone raises no SIGPIPE here.
  int in[2], out[2];
  // Both pairs are close-on-exec, so the child keeps only the copies duplicated onto its standard
  // input and output.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for " << argv[0];
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child's standard error is discarded.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  // `args[0]` must be a path: `posix_spawn` does not search PATH.
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[1]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[0]);
    ::close(out[0]);
    ADD_FAILURE() << "could not start " << argv[0];
    return run;
  }
  // Input is sent whole unless the child stops reading; `MSG_NOSIGNAL` turns a gone child into an
  // error that ends the loop, and the shutdown after it gives the child end-of-file.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::send(in[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(in[0], SHUT_WR);

  const auto end = start + deadline;
  auto left_ms = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
  };
  // Output until it closes or time runs out; then the exit, within the
  // same deadline.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Polls for at most 100 ms at a time so the deadline is checked; a read of 0 means the child
    // closed its output.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left_ms(), 100)));
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      run.out.append(buf, static_cast<std::size_t>(n));
    } else if (left_ms() == 0) {
      break;
    }
  }
  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  // Reaps without blocking until the deadline; past it the child is killed and reaped, and `ended`
  // stays false.
  while ((waited = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && left_ms() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == pid) {
    run.ended = true;
    // A child ended by a signal keeps `exit_code` at -1.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  } else {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // On Linux `ru_maxrss` is in KiB, so 2048 becomes 2.0 MiB; it is the child's own peak, taken
  // from `wait4`.
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  ::close(in[0]);
  ::close(out[0]);
  return run;
}

// The first `say` writes its text and exits the child with 0, so only one answer is sent; `work`
// returning without saying gives an empty answer. The parent reads until the child's end of the
// pipe closes.
ForkedRun in_child(const std::function<void(const Say& say)>& work) {
  ForkedRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for a child";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const int fd = out[1];
    work([fd](std::string_view text) {
      (void)!::write(fd, text.data(), text.size());
      ::_exit(0);
    });
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // `exited` is true only for a normal exit; a child ended by a signal leaves it false and sets
  // `signal`.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    run.exited = WIFEXITED(status);
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  if (pid < 0) ADD_FAILURE() << "no child";
  return run;
}

std::string built(const std::string& program) { return std::string(TESSMARIL_BINARY_DIR) + "/" + program; }

}  // namespace tessmaril_test

namespace tessmaril_test {

std::future<tessmaril_lib::Reply> dispatch_async(const std::string& name, nlohmann::json args,
                                                 std::function<void(const std::string& message)> on_message) {
  auto answer = std::make_shared<std::promise<tessmaril_lib::Reply>>();
  tessmaril_lib::CommandRequest req;
  req.name = name;
  req.args = std::move(args);
  req.respond = [answer](tessmaril_lib::Reply r) { answer->set_value(std::move(r)); };
  // Unlike `call`, every command gets a channel, whatever its arguments, and messages go to
  // `on_message` when one is given.
  req.open_channel = [on_message = std::move(on_message)](const nlohmann::json&) -> tessmaril_lib::ProgressChannel {
    auto sink = std::make_shared<tessmaril_lib::ChannelSink>();
    sink->post = [on_message](std::string m) {
      if (on_message) on_message(m);
      return true;
    };
    return sink;
  };
  auto reply = answer->get_future();
  // A command that is not handled fails the test; its future gets a value only once `respond`
  // runs.
  EXPECT_TRUE(tessmaril_lib::dispatch_command(std::move(req))) << name;
  return reply;
}

}  // namespace tessmaril_test
