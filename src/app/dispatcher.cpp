/*
 * Maps command names to handler functions through kTable. dispatch_command finds the exact name,
 * wraps `respond` in an Answer so it fires at most once, turns null args into an empty object and
 * rejects any other non-object, then calls the handler. Quick handlers answer inline. Long ones
 * read their arguments on the caller's thread and hand owned copies to run_long, which answers
 * from a spawned worker, or rejects with the key spawn_blocking passes back when it fails.
 * required and optional_arg turn missing or malformed arguments into rejections with a shared
 * message shape.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <memory>

#include "app/probes.hpp"
#include "app/runtime.hpp"
#include "app/shell_commands.hpp"
#include "engine/args.hpp"
#include "engine/commands.hpp"
#include "engine/flags.hpp"
#include "engine/json_write.hpp"

namespace tessmaril_lib {

// The text is quoted with json_quote, so the rejection's json field holds a JSON string.
Reply Reply::reject(std::string_view text) { return {Kind::Reject, json_quote(text), {}}; }

// Holds the same sixteen names as kTable, in the same order.
const std::vector<std::string_view> COMMAND_NAMES = {
    "begin_run",     "end_run",       "cancel_job",      "quit_app",
    "system_locale", "check_for_updates", "take_pending_open", "dir_writable",
    "is_sandboxed",  "listen_audio",  "engine_ready",    "engine_installed",
    "enhance_audio", "waveform_data", "analyze_quality", "prewarm_engine"};

namespace {

constexpr std::string_view kUnavailable = "unavailable: this command is not built yet";

// Guarantees one answer per request, whichever thread gives it.
class Answer {
 public:
  // The state sits behind a shared_ptr, so every copy of an Answer, including copies captured by
  // worker closures, shares one done flag.
  explicit Answer(std::function<void(Reply)> respond)
      : state_(std::make_shared<State>(std::move(respond))) {}
  void operator()(Reply r) const {
    // exchange returns the old value: only the first call sees false and responds; later replies
    // are dropped. With an empty `respond` the flag is still set and nothing is sent.
    if (!state_->done.exchange(true) && state_->respond) state_->respond(std::move(r));
  }

 private:
  struct State {
    explicit State(std::function<void(Reply)> r) : respond(std::move(r)) {}
    std::function<void(Reply)> respond;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

std::string missing_key(std::string_view cmd, std::string_view key) {
  return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

// For example invalid_arg("dir_writable", "path", "x") gives "invalid args `path` for command
// `dir_writable`: x".
std::string invalid_arg(std::string_view cmd, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " +
         std::string(detail);
}

// Reads a required argument with `read`; on failure answers the argument error.
template <class T, class Reader>
std::optional<T> required(const CommandRequest& req, const Answer& answer, std::string_view key,
                          Reader read) {
  auto it = req.args.find(key);
  // A key that is present but null counts as missing.
  if (it == req.args.end() || it->is_null()) {
    answer(Reply::reject(missing_key(req.name, key)));
    return std::nullopt;
  }
  auto r = read(*it);
  // The reader returns a variant: index 0 holds the value, index 1 an error whose text goes into
  // the rejection. Returning nullopt after answering lets the handler simply return.
  if (!args::ok(r)) {
    answer(Reply::reject(invalid_arg(req.name, key, std::get<1>(r).text)));
    return std::nullopt;
  }
  return std::get<0>(std::move(r));
}

// Reads an optional argument: absent and null are both none.
template <class T, class Reader>
std::optional<std::optional<T>> optional_arg(const CommandRequest& req, const Answer& answer,
                                             std::string_view key, Reader read) {
  auto it = req.args.find(key);
  // The outer optional is nullopt only after a rejection has been sent; an empty inner optional
  // means the key is absent. A null value is passed to `read`.
  if (it == req.args.end()) return std::optional<T>{};
  auto r = read(*it);
  if (!args::ok(r)) {
    answer(Reply::reject(invalid_arg(req.name, key, std::get<1>(r).text)));
    return std::nullopt;
  }
  return std::get<0>(std::move(r));
}

Reply from(const Result<std::string>& r) {
  return r.ok() ? Reply::ok(r.value()) : Reply::reject(r.error());
}

// Runs a long command's work on a thread of its own and answers its result.
void run_long(const Answer& answer, std::function<Result<std::string>()> work) {
  // Both closures hold copies of the Answer, so whichever closure runs answers through the shared
  // once-only guard.
  spawn_blocking([answer, work = std::move(work)] { answer(from(work())); },
                 [answer](std::string_view key) { answer(Reply::reject(key)); });
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

using Body = void (*)(CommandRequest&, const Answer&);

// CANCEL is renewed before the run is marked active; tokens taken after this belong to the new
// run.
void begin_run(CommandRequest&, const Answer& a) {
  sidon::CANCEL.renew();
  RUN_ACTIVE.store(true, std::memory_order_relaxed);
  a(Reply::ok("null"));
}

void end_run(CommandRequest&, const Answer& a) {
  RUN_ACTIVE.store(false, std::memory_order_relaxed);
  a(Reply::ok("null"));
}

// Long commands that took a token of the current run observe this flag.
void cancel_job(CommandRequest&, const Answer& a) {
  sidon::CANCEL.set();
  a(Reply::ok("null"));
}

void quit_app_cmd(CommandRequest& req, const Answer& a) {
  // On success the process is ending; the answer may never be read.
  a(quit_app(req.app) ? Reply::ok("null") : Reply::reject(kUnavailable));
}

void system_locale_cmd(CommandRequest&, const Answer& a) {
  auto lang = system_locale();
  a(lang ? Reply::ok(json_quote(*lang)) : Reply::reject(kUnavailable));
}

void check_for_updates_cmd(CommandRequest& req, const Answer& a) {
  a(check_for_updates(req.app) ? Reply::ok("null") : Reply::reject(kUnavailable));
}

void take_pending_open_cmd(CommandRequest& req, const Answer& a) {
  // Without managed state the answer is an empty JSON array.
  std::vector<std::string> paths = req.state ? take_pending_open(*req.state) : std::vector<std::string>{};
  JsonWriter w;
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
  a(Reply::ok(std::move(w).str()));
}

void dir_writable_cmd(CommandRequest& req, const Answer& a) {
  auto path = required<std::string>(req, a, "path", args::path);
  // When the path is missing or invalid, required has already sent the rejection.
  if (path) a(Reply::ok(json_bool(can_write_in(*path))));
}

void is_sandboxed_cmd(CommandRequest&, const Answer& a) { a(Reply::ok(json_bool(is_sandboxed()))); }

void listen_audio_cmd(CommandRequest& req, const Answer& a) {
  auto path = required<std::string>(req, a, "path", args::path);
  if (!path) return;
  auto bytes = listen_audio(*path);
  // Success answers with raw bytes, not JSON.
  a(bytes.ok() ? Reply::raw(std::move(bytes).value()) : Reply::reject(bytes.error()));
}

void engine_ready_cmd(CommandRequest&, const Answer& a) { a(Reply::ok(json_bool(engine_ready()))); }

void engine_installed_cmd(CommandRequest&, const Answer& a) {
  a(Reply::ok(json_bool(engine_installed())));
}

// The long commands read their arguments in the caller's thread (cheap) and
// then move the owned values to a worker thread. A cancellable one takes the
// run's cancel flag here, in the order the commands arrive, not when its
// thread starts: a begin_run that follows must not hand it the next run's.
void enhance_audio_cmd(CommandRequest& req, const Answer& a) {
  auto it = req.args.find("req");
  // "req" is read here rather than through required because read_enhance_req's error is a plain
  // string, used directly as the detail.
  if (it == req.args.end() || it->is_null()) return a(Reply::reject(missing_key(req.name, "req")));
  auto parsed = read_enhance_req(*it);
  if (parsed.index() == 1) return a(Reply::reject(invalid_arg(req.name, "req", std::get<1>(parsed))));

  auto ch = req.args.find("channel");
  if (ch == req.args.end() || ch->is_null()) return a(Reply::reject(missing_key(req.name, "channel")));
  // Without an open_channel function every channel value is rejected as not a channel.
  ProgressChannel channel = req.open_channel ? req.open_channel(*ch) : nullptr;
  if (!channel)
    return a(Reply::reject(invalid_arg(req.name, "channel", "invalid type: " + args::describe(*ch) +
                                                               ", expected a channel")));
  // The token is taken now, on the caller's thread. The closure is mutable so that the request and
  // the channel can be moved into enhance_audio.
  run_long(a, [r = std::get<0>(std::move(parsed)), channel, cancel = sidon::CANCEL.token()]() mutable {
    return enhance_audio(std::move(r), std::move(channel), *cancel);
  });
}

void waveform_data_cmd(CommandRequest& req, const Answer& a) {
  auto path = required<std::string>(req, a, "path", args::path);
  if (!path) return;
  auto buckets = required<std::uint32_t>(req, a, "buckets", args::u32);
  if (!buckets) return;
  // Path and bucket count are copied into the closure because the request is gone by the time the
  // worker runs.
  run_long(a, [p = *path, b = *buckets] { return waveform_data(p, b); });
}

void analyze_quality_cmd(CommandRequest& req, const Answer& a) {
  auto path = required<std::string>(req, a, "path", args::path);
  if (!path) return;
  auto listen = optional_arg<bool>(req, a, "listen", args::opt_boolean);
  if (!listen) return;
  // l is an optional<bool>: it is empty when "listen" was absent.
  run_long(a, [p = *path, l = *listen, cancel = sidon::CANCEL.token()] { return analyze_quality(p, l, *cancel); });
}

void prewarm_engine_cmd(CommandRequest&, const Answer& a) {
  run_long(a, [] { return prewarm_engine(); });
}

struct Entry {
  std::string_view name;
  Body body;
};

// dispatch_command scans this table linearly and stops at the first equal name.
constexpr Entry kTable[] = {
    {"begin_run", begin_run},
    {"end_run", end_run},
    {"cancel_job", cancel_job},
    {"quit_app", quit_app_cmd},
    {"system_locale", system_locale_cmd},
    {"check_for_updates", check_for_updates_cmd},
    {"take_pending_open", take_pending_open_cmd},
    {"dir_writable", dir_writable_cmd},
    {"is_sandboxed", is_sandboxed_cmd},
    {"listen_audio", listen_audio_cmd},
    {"engine_ready", engine_ready_cmd},
    {"engine_installed", engine_installed_cmd},
    {"enhance_audio", enhance_audio_cmd},
    {"waveform_data", waveform_data_cmd},
    {"analyze_quality", analyze_quality_cmd},
    {"prewarm_engine", prewarm_engine_cmd},
};

}  // namespace

// Returns true whenever the name is in the table, including when the answer is a rejection.
bool dispatch_command(CommandRequest req) {
  // Exact, case-sensitive match of the whole name: no prefixes, no trimming.
  for (const Entry& e : kTable) {
    if (e.name == req.name) {
      // `respond` moves into the Answer before any check, so even the argument-shape rejection
      // passes through the once-only guard.
      Answer answer(std::move(req.respond));
      if (!req.args.is_object() && !req.args.is_null()) {
        answer(Reply::reject("invalid args for command `" + req.name + "`: expected an object"));
        return true;
      }
      // Null args become {} so that handlers can call find on an object without checking first.
      if (req.args.is_null()) req.args = nlohmann::json::object();
      e.body(req, answer);
      return true;
    }
  }
  return false;
}

}  // namespace tessmaril_lib
