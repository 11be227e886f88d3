// What the pieces of the GTK shell share. Main thread only, except where a
// function says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "platform/shell/read_hold.hpp"
#include "platform/shell/shell.hpp"

namespace tessmaril_lib::shell {

struct Shell {
  ShellSetup setup;
  AppHandle handle;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  bool page_ready = false;
  // Counts the page's documents: channel messages opened by an earlier one
  // (before a navigation or a crash) are not delivered to the next.
  unsigned page_generation = 0;
  gint64 last_page_loss = 0;  // monotonic µs of the web process's last end
  // Events emitted before the page was ready: (name, payload JSON).
  std::vector<std::pair<std::string, std::string>> held_events;
  // The key the injected bridge prefixes its messages with (bridge_message.hpp).
  std::string bridge_key;
  std::string files_base;  // "http://127.0.0.1:<port>/<token>/"
  std::string files_origin;  // "http://127.0.0.1:<port>"
  std::vector<ReadHold> read_holds;  // the local-file server's test hook; none outside automation
  int exit_status = 0;
  guint logout_cookie = 0;
  std::function<bool()> should_terminate;
};

// The one shell of the process (leaked, never destroyed).
Shell& shell();

// The answer of one page call; delivered on the main loop. Any thread.
using Responder = std::function<void(Reply)>;

// The web view: context, scheme, bridge, navigation rules. Creates `view`.
void create_web_view(Shell& s);
// Sends an event to the page now, or holds it until the page is ready.
void deliver_event(Shell& s, const std::string& name, const std::string& payload);
// Sends one channel message to the page, if the page of `generation` is
// still the one shown.
void deliver_channel(Shell& s, unsigned generation, long long id, const std::string& payload);

// The granted shell operations ("plugin:..."), answered through `respond`.
void run_operation(Shell& s, std::string_view name, const nlohmann::json& args, Responder respond);

// The custom scheme serving the embedded front end.
void register_app_scheme(Shell& s);

// The loopback local-file server; fills files_base/files_origin. False when it
// could not start (the page then loads no local files). Its sources run on
// the thread-default main context of the caller; once per process. It keeps
// `read_holds` as they are when it starts.
bool start_file_server(Shell& s);
// The connections it holds at most, and how long one has from its acceptance
// for its whole request head.
inline constexpr int kFileServerConnections = 32;
inline constexpr guint kFileServerIdleSeconds = 10;

// Drag-and-drop of files onto the web view, forwarded as the drag events.
void connect_drag_and_drop(Shell& s);

// The script injected at document start, with the local-file base and the
// bridge key filled in.
std::string bridge_script(std::string_view files_base, std::string_view key);

// 32 random hex digits from the kernel's generator; empty when it fails.
// Any thread.
std::string random_token();

// Ends the main loop; run_shell then exits with `status`.
void end_application(Shell& s, int status);

// Follows RUN_ACTIVE with a logout inhibition while a run is active.
void sync_logout_inhibit(Shell& s);

}  // namespace tessmaril_lib::shell
