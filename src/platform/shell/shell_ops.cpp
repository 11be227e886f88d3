// The shell operations granted to the page: file and folder dialogs, the
// two-button message box, notifications, reveal in the file manager and the
// window's size and drag. None of them blocks the main loop: dialogs answer
// from their response signal, D-Bus calls are asynchronous with short
// timeouts, and without a session bus they answer at once.
#include <gio/gio.h>

#include <cmath>
#include <string>

#include "config/app_config.hpp"
#include "engine/json_write.hpp"
#include "engine/path_text.hpp"
#include "platform/shell/dialog_answer.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

// Every D-Bus call here gives up after two seconds, so a hung service delays only its own answer
// or fallback.
constexpr int kBusTimeoutMs = 2000;

// A missing or non-string value reads as empty, so a title of 42 becomes "" and counts as not
// given.
std::string str_arg(const nlohmann::json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// True only for a JSON boolean true; the string "true" or the number 1 reads as false.
bool bool_arg(const nlohmann::json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// "*.[wW][aA][vV]": GTK 3's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  // Each ASCII letter becomes a bracket of both cases and each glob character a bracket of itself,
  // so "w*v" gives "*.[wW][*][vV]"; other bytes, such as those of a UTF-8 extension, pass through
  // unchanged.
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Lives on the heap from open_dialog until the response handler deletes it; `multiple` is passed
// on to file_dialog_answer.
struct DialogCall {
  Responder respond;
  bool multiple;
};

// Any response other than accept, such as cancel or closing, answers with no files. The page is
// answered before the dialog is torn down, and the unref drops the reference
// gtk_file_chooser_native_new returned.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) chosen.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  call->respond(Reply::ok(file_dialog_answer(chosen, call->multiple)));
  delete call;
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

void open_dialog(Shell& s, const nlohmann::json& a, Responder respond) {
  const bool directory = bool_arg(a, "directory");
  const bool multiple = bool_arg(a, "multiple");
  // Untitled, GTK would title it with the program's name, which is the
  // application's identifier: the window's own title reads better.
  std::string title = str_arg(a, "title");
  // An explicit title wins; otherwise the window's title is used, and with neither the title is
  // null.
  if (const char* own = s.window ? gtk_window_get_title(s.window) : nullptr; title.empty() && own) title = own;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), s.window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const std::string start = path_bytes(str_arg(a, "defaultPath"));
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
  auto filters = a.find("filters");
  // Filters apply only to picking files, so a folder dialog ignores them. Non-object filters and
  // non-string extensions are skipped, and a filter with no name gets an empty one.
  if (!directory && filters != a.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, str_arg(f, "name").c_str());
      auto exts = f.find("extensions");
      if (exts != f.end() && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // `respond` moves into the call record, and nothing answers the page until the response handler
  // runs.
  auto* call = new DialogCall{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageCall {
  Responder respond;
  std::string ok, cancel;
};

// The answer is the chosen button's label as a JSON string, so the page tells the buttons apart
// only by their label text.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<MessageCall*>(data);
  // Closing the box counts as the cancel button.
  call->respond(Reply::ok(json_quote(response == GTK_RESPONSE_OK ? call->ok : call->cancel)));
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(Shell& s, const nlohmann::json& a, Responder respond) {
  const std::string kind = str_arg(a, "kind");
  // Any kind other than "warning" or "error", including none, shows an information box.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  auto* call = new MessageCall{std::move(respond), str_arg(a, "okLabel"), str_arg(a, "cancelLabel")};
  const std::string text = str_arg(a, "message");
  // The message goes through "%s" so a percent sign in it is shown rather than read as a format.
  // Without a window the box has no parent.
  GtkWidget* dialog = gtk_message_dialog_new(s.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", text.c_str());
  const std::string title = str_arg(a, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Plain labels: an underscore in a label is text, not a mnemonic.
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), gtk_button_new_with_label(call->cancel.c_str()),
                               GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_button_new_with_label(call->ok.c_str());
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK);
  // OK must be allowed to be the default before Enter can activate it; it also takes focus once
  // the box is shown.
  gtk_widget_set_can_default(ok, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(ok);
}

GDBusConnection* session_bus(Shell& s) {
  // Null before the application is registered or when it has no session bus; the connection is
  // borrowed, not owned.
  return s.app ? g_application_get_dbus_connection(G_APPLICATION(s.app)) : nullptr;
}

// Asks whether a notification service answers; `answer` gets the outcome.
void notification_service_present(Shell& s, std::function<void(bool)> answer) {
  GDBusConnection* bus = session_bus(s);
  // Without a bus the answer comes at once, before this returns.
  if (!bus) return answer(false);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // The heap copy of `answer` made below is owned and freed here; any failure, a timeout
        // included, answers false.
        std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        if (v) g_variant_unref(v);
        (*fn)(v != nullptr);
      },
      new std::function<void(bool)>(std::move(answer)));
}

void notify(Shell& s, const nlohmann::json& a) {
  GDBusConnection* bus = session_bus(s);
  // Fire and forget: no reply is awaited and failures are dropped; without a bus nothing is shown.
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(config::IDENTIFIER).c_str()));
  const std::string title = str_arg(a, "title"), body = str_arg(a, "body");
  // Notify gets the product name, 0 to ask for a new notification, no icon, the title, the body,
  // no actions, the hints (g_variant_new ends the builder) and -1 for the server's default
  // timeout.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", std::string(config::PRODUCT_NAME).c_str(), 0u, "",
                                       title.c_str(), body.c_str(), nullptr, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr, nullptr);
}

void open_folder_of(const std::string& path) {
  // For "/music/a.wav" this opens "/music". A relative path yields no URI, so nothing opens, and
  // launch failures are not reported.
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
  if (uri) g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  g_free(uri);
  g_free(dir);
}

void reveal(Shell& s, const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GDBusConnection* bus = session_bus(s);
  // A path that cannot become a URI, or a missing bus, goes straight to opening the containing
  // folder.
  if (!uri || !bus) {
    g_free(uri);
    return open_folder_of(path);
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // The path copied below comes back here and is freed when this scope ends; on any error,
        // including a missing file-manager service, the containing folder is opened instead.
        std::unique_ptr<std::string> p(static_cast<std::string*>(data));
        GError* error = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (v) g_variant_unref(v);
        if (error) {
          g_error_free(error);
          open_folder_of(*p);
        }
      },
      new std::string(path));
  g_free(uri);
}

Reply window_operation(Shell& s, std::string_view op, const nlohmann::json& a) {
  // The window check comes first, so without a window even an unknown operation gets "no window".
  if (!s.window || !s.view) return Reply::reject("no window");
  // The scale turns GTK's logical sizes into device pixels: a view of 800 by 600 at scale 2
  // reports 1600 by 1200.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.window));
  if (op == "plugin:window|scale_factor") return Reply::ok(std::to_string(scale));
  if (op == "plugin:window|inner_size") {
    const int w = gtk_widget_get_allocated_width(GTK_WIDGET(s.view)) * scale;
    const int h = gtk_widget_get_allocated_height(GTK_WIDGET(s.view)) * scale;
    return Reply::ok("{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
  }
  if (op == "plugin:window|set_size") {
    auto w = a.find("width"), h = a.find("height");
    if (w == a.end() || h == a.end() || !w->is_number() || !h->is_number())
      return Reply::reject("invalid args for plugin:window|set_size: width and height must be numbers");
    // Any JSON number is accepted, fractions included, and is rounded to the nearest whole pixel.
    const double wd = w->get<double>(), hd = h->get<double>();
    if (!std::isfinite(wd) || !std::isfinite(hd) || wd < 1.0 || hd < 1.0 || wd > 100000.0 || hd > 100000.0)
      return Reply::reject("invalid args for plugin:window|set_size: size out of range");
    // The sizes are the page's; the window adds its menu bar around it.
    int win_w = 0, win_h = 0;
    gtk_window_get_size(s.window, &win_w, &win_h);
    // A window of 1000x740 around a view of 1000x700 gives extras of 0 and 40, so asking for
    // 800x600 resizes the window to 800x640. These sizes are not multiplied by the scale.
    const int extra_w = win_w - gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
    const int extra_h = win_h - gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
    gtk_window_resize(s.window, static_cast<int>(std::lround(wd)) + extra_w,
                      static_cast<int>(std::lround(hd)) + extra_h);
    return Reply::ok("null");
  }
  if (op == "plugin:window|start_dragging") {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Reply::reject("no pointer");
    int x = 0, y = 0;
    // The move starts from the pointer's current screen position, as if button 1 were pressed
    // there now.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(s.window, 1, x, y, GDK_CURRENT_TIME);
    return Reply::ok("null");
  }
  if (op == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(s.window)) gtk_window_unmaximize(s.window);
    else gtk_window_maximize(s.window);
    return Reply::ok("null");
  }
  return Reply::reject("not granted: " + std::string(op));
}

}  // namespace

void run_operation(Shell& s, std::string_view name, const nlohmann::json& args, Responder respond) {
  // Non-object args become an empty object, so every lookup misses and each option takes its
  // default.
  const nlohmann::json a = args.is_object() ? args : nlohmann::json::object();
  // Dialogs answer later from their response handlers, and the notification queries answer when
  // D-Bus replies.
  if (name == "plugin:dialog|open") return open_dialog(s, a, std::move(respond));
  if (name == "plugin:dialog|message") return message_dialog(s, a, std::move(respond));
  if (name == "plugin:notification|is_permission_granted")
    return notification_service_present(s, [respond](bool ok) { respond(Reply::ok(ok ? "true" : "false")); });
  if (name == "plugin:notification|request_permission")
    return notification_service_present(
        s, [respond](bool ok) { respond(Reply::ok(ok ? "\"granted\"" : "\"denied\"")); });
  if (name == "plugin:notification|notify") {
    notify(s, a);
    // The page is answered at once, whether or not the notification is shown; reveal below does
    // the same.
    return respond(Reply::ok("null"));
  }
  if (name == "plugin:opener|reveal_item_in_dir") {
    const std::string path = path_bytes(str_arg(a, "path"));
    if (path.empty()) return respond(Reply::reject("invalid args for plugin:opener|reveal_item_in_dir: path"));
    reveal(s, path);
    return respond(Reply::ok("null"));
  }
  respond(window_operation(s, name, a));
}

}  // namespace tessmaril_lib::shell
