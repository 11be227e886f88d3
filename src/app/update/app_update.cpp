/*
 * Runs update checks and reports each step to the page as an "app-update" JSON event. `start`
 * installs the shared UpdateStatus once and launches a looping thread. Every check, periodic or
 * requested, passes `run_check`, whose compare-and-exchange on `busy` lets only one run at a time.
 * `check_body` goes through the steps in order: obtain the updater, check, test installability,
 * download, install. It stops at the first failure with a "failed" event.
 */
#include "app/update/app_update.hpp"

#include <thread>

#include "app/update/component.hpp"
#include "engine/json_write.hpp"

namespace tessmaril_lib::app_update {

namespace {

// 20 seconds to the first check; 21'600 seconds is six hours between checks.
constexpr std::chrono::seconds kFirstCheck{20};
constexpr std::chrono::seconds kInterval{21'600};

// Null when the app has no managed state or `start` never placed a status; `run_check` then does
// nothing.
std::shared_ptr<UpdateStatus> status_of(const AppHandle& app) {
  return app.state ? app.state->update.load() : nullptr;
}

// Clears `busy` however the check ends.
struct BusyGuard {
  std::shared_ptr<UpdateStatus> status;
  ~BusyGuard() { status->busy.store(false, std::memory_order_release); }
};

// The error key is derived from the failure's text by `error_key`.
UpdateState failed(const Failure& f, bool requested) {
  return {"failed", std::nullopt, std::nullopt, error_key(f.message), requested};
}

void check_body(const AppHandle& app, UpdateStatus& status, bool requested) {
  // Once this process has installed a version, every later check only repeats "ready" and never
  // contacts the service again.
  if (auto installed = status.ready_version()) {
    emit(app, {"ready", std::move(installed), std::nullopt, std::nullopt, requested});
    return;
  }
  emit(app, {"checking", std::nullopt, std::nullopt, std::nullopt, requested});

  Step<Updater> updater = obtain_updater(status.settings);
  if (!updater.ok()) return emit(app, failed(updater.failure(), requested));
  const Updater& up = updater.value();

  Step<std::optional<Release>> offered = check(up);
  if (!offered.ok()) return emit(app, failed(offered.failure(), requested));
  if (!offered.value()) {
    emit(app, {"up_to_date", to_string(up.current), std::nullopt, std::nullopt, requested});
    return;
  }
  const Release& release = *offered.value();
  emit(app, {"downloading", release.version, release.notes, std::nullopt, requested});
  // Up to a gigabyte is not fetched, every six hours, for a bundle that
  // could not be replaced.
  if (Done can = installable(up); !can.ok()) return emit(app, failed(can.failure(), requested));

  Step<std::vector<std::uint8_t>> archive = download(up, release);
  if (!archive.ok()) return emit(app, failed(archive.failure(), requested));
  if (Done d = install(up, archive.value()); !d.ok()) return emit(app, failed(d.failure(), requested));

  {
    std::lock_guard g(status.lock);
    status.installed_version = release.version;
  }
  emit(app, {"ready", release.version, release.notes, std::nullopt, requested});
}

[[noreturn]] void update_loop(const AppHandle& app, const Sleeper& sleep) {
  sleep(kFirstCheck);
  for (;;) {
    // The wait starts after the check returns, so a slow download delays the next check. Each
    // round passes a fresh copy of the handle.
    run_check(AppHandle(app), false);
    sleep(kInterval);
  }
}

}  // namespace

std::optional<std::string> UpdateStatus::ready_version() {
  try {
    // Taking the mutex can throw std::system_error, which is reported as no version.
    std::lock_guard g(lock);
    return installed_version;
  } catch (...) {
    return std::nullopt;
  }
}

std::string to_json(const UpdateState& s) {
  JsonWriter w;
  w.begin_object();
  w.key("status").string(s.status);
  w.key("version").optional_string(s.version);
  w.key("notes").optional_string(s.notes);
  w.key("error");
  if (s.error)
    w.string(*s.error);
  else
    w.null();
  w.key("requested").boolean(s.requested);
  w.end_object();
  return std::move(w).str();
}

void emit(const AppHandle& app, const UpdateState& state) {
  if (app.emit) (void)app.emit("app-update", to_json(state));
}

// Example: "Connection Timed Out" lowers to "connection timed out", which contains "connect", so
// the key is "upd.errNetwork". A message naming a signature is checked first and wins over network
// words.
std::string_view error_key(std::string_view message) {
  std::string text(message);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("signature") || has("verify")) return "upd.errVerify";
  for (std::string_view word : {"network", "timed out", "timeout", "dns", "connect"})
    if (has(word)) return "upd.errNetwork";
  return "upd.errOther";
}

void run_check(const AppHandle& app, bool requested) {
  std::shared_ptr<UpdateStatus> status = status_of(app);
  if (!status) return;
  bool idle = false;
  // `idle` must start false: the exchange succeeds only when no check is running; otherwise this
  // returns at once, without an event.
  if (!status->busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel, std::memory_order_acquire))
    return;
  BusyGuard guard{status};
  try {
    check_body(app, *status, requested);
  } catch (...) {
    // A check that throws simply ends; the guard clears `busy`.
  }
}

void check_now(const AppHandle& app) { run_check(app, true); }

void start(const AppHandle& app, UpdateSettings settings, Sleeper sleep) {
  if (!app.state) return;
  std::shared_ptr<UpdateStatus> none;
  // Only the first call swaps the null pointer for a status; later calls find it set and return.
  if (!app.state->update.compare_exchange_strong(none, std::make_shared<UpdateStatus>(std::move(settings))))
    return;
  try {
    // The status stays in place even if this throws, so `check_now` still has something to work
    // with.
    std::thread([app, sleep = std::move(sleep)] { update_loop(app, sleep); }).detach();
  } catch (...) {
    // No update thread: requested checks still work.
  }
}

void start(const AppHandle& app) {
  start(app, shipped_settings(), [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

}  // namespace tessmaril_lib::app_update
