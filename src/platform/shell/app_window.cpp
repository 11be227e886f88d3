// The application object and its window: single instance with files opened
// through the system, the menu bar, the close and terminate guards, and the
// end of the process.
#include <glib-unix.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/open_files.hpp"
#include "config/app_config.hpp"
#include "config/window_icon.hpp"
#include "platform/shell/main_queue.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

Shell& shell() {
  static Shell* s = new Shell();
  return *s;
}

namespace {

const char* action_name(MenuRole role) {
  switch (role) {
    case MenuRole::About: return "about";
    case MenuRole::Quit: return "quit";
    case MenuRole::CloseWindow: return "close-window";
    case MenuRole::Undo: return "undo";
    case MenuRole::Redo: return "redo";
    case MenuRole::Cut: return "cut";
    case MenuRole::Copy: return "copy";
    case MenuRole::Paste: return "paste";
    case MenuRole::SelectAll: return "select-all";
    case MenuRole::FullScreen: return "fullscreen";
    case MenuRole::Minimize: return "minimize";
    case MenuRole::Zoom: return "zoom";
    case MenuRole::Separator: break;
  }
  return nullptr;
}

void run_role(MenuRole role) {
  Shell& s = shell();
  if (!s.window) return;
  auto edit = [&](const char* command) {
    if (s.view) webkit_web_view_execute_editing_command(s.view, command);
  };
  switch (role) {
    case MenuRole::About:
      gtk_show_about_dialog(s.window, "program-name", std::string(config::PRODUCT_NAME).c_str(), "version",
                            std::string(config::VERSION).c_str(), nullptr);
      break;
    case MenuRole::CloseWindow: gtk_window_close(s.window); break;
    case MenuRole::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuRole::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuRole::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuRole::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuRole::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuRole::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuRole::FullScreen: {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.window));
      if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(s.window);
      else gtk_window_fullscreen(s.window);
      break;
    }
    case MenuRole::Minimize: gtk_window_iconify(s.window); break;
    case MenuRole::Zoom:
      if (gtk_window_is_maximized(s.window)) gtk_window_unmaximize(s.window);
      else gtk_window_maximize(s.window);
      break;
    case MenuRole::Quit:
    case MenuRole::Separator: break;
  }
}

struct ActionData {
  MenuRole role;
  std::string id;
};

void on_action(GSimpleAction*, GVariant*, gpointer data) {
  const auto* a = static_cast<const ActionData*>(data);
  Shell& s = shell();
  if (!a->id.empty()) {
    if (s.setup.on_menu_event) s.setup.on_menu_event(s.handle, a->id);
  } else {
    run_role(a->role);
  }
}

// The menus become a GMenu (separators start a new section) and one action
// per item on the application.
GMenuModel* build_menu_bar(Shell& s, const std::vector<Menu>& menus) {
  GMenu* bar = g_menu_new();
  for (const Menu& m : menus) {
    GMenu* sub = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const MenuItem& item : m.items) {
      if (item.role == MenuRole::Separator) {
        close_section();
        continue;
      }
      const std::string name = item.id.empty() ? action_name(item.role) : item.id;
      if (!g_action_map_lookup_action(G_ACTION_MAP(s.app), name.c_str())) {
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_signal_connect_data(action, "activate", G_CALLBACK(on_action), new ActionData{item.role, item.id},
                              [](gpointer p, GClosure*) { delete static_cast<ActionData*>(p); },
                              GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(action));
        g_object_unref(action);
      }
      const std::string detailed = "app." + name;
      g_menu_append(section, item.label.c_str(), detailed.c_str());
      if (!item.accelerator.empty()) {
        const gchar* accels[] = {item.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(s.app, detailed.c_str(), accels);
      }
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(bar, m.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  return G_MENU_MODEL(bar);
}

// The window stays light whatever the desktop's theme.
void force_light_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  if (theme) {
    std::string name(theme);
    for (const char* suffix : {"-dark", "-Dark", ":dark"})
      if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) {
        name.resize(name.size() - std::strlen(suffix));
        g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
        break;
      }
    g_free(theme);
  }
}

// Every window, and the About panel, shows the compiled-in icon.
void set_default_icon() {
  const config::IconImage& icon = config::WINDOW_ICON;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  Shell& s = shell();
  const bool allow = !s.setup.on_close_requested || s.setup.on_close_requested(s.handle);
  return allow ? FALSE : TRUE;
}

// Open requests over D-Bus name files by URL; GIO turns each into a file
// and keeps only its path, so a URL naming another host is dropped here,
// while its text is still whole. Runs on GDBus's worker thread.
GDBusMessage* drop_remote_open_urls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* member = g_dbus_message_get_member(message);
  const char* iface = g_dbus_message_get_interface(message);
  if (!member || !iface || std::strcmp(member, "Open") != 0 ||
      (std::strcmp(iface, "org.freedesktop.Application") != 0 && std::strcmp(iface, "org.gtk.Application") != 0))
    return message;
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0) return message;
  GVariant* uris = g_variant_get_child_value(body, 0);
  if (!g_variant_is_of_type(uris, G_VARIANT_TYPE_STRING_ARRAY)) {
    g_variant_unref(uris);
    return message;
  }
  GVariantBuilder kept;
  g_variant_builder_init(&kept, G_VARIANT_TYPE_STRING_ARRAY);
  bool dropped = false;
  const gsize n = g_variant_n_children(uris);
  for (gsize i = 0; i < n; ++i) {
    const char* uri = nullptr;
    g_variant_get_child(uris, i, "&s", &uri);
    if (refused_file_url(uri)) dropped = true;
    else g_variant_builder_add(&kept, "s", uri);
  }
  g_variant_unref(uris);
  if (!dropped) {
    g_variant_builder_clear(&kept);
    return message;
  }
  const gsize fields = g_variant_n_children(body);
  std::vector<GVariant*> children{g_variant_builder_end(&kept)};
  for (gsize i = 1; i < fields; ++i) children.push_back(g_variant_get_child_value(body, i));
  GVariant* filtered = g_variant_new_tuple(children.data(), children.size());
  for (gsize i = 1; i < fields; ++i) g_variant_unref(children[i]);
  // The message is locked; the changed one is a copy.
  GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
  g_object_unref(message);
  if (!copy) return nullptr;
  g_dbus_message_set_body(copy, filtered);
  return copy;
}

void on_startup(GApplication*, gpointer) {
  Shell& s = shell();
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app)))
    g_dbus_connection_add_filter(bus, drop_remote_open_urls, nullptr, nullptr);
  force_light_theme();
  // The window's class names the application the way its desktop entry does
  // (StartupWMClass), so a launcher and the window it opened are one.
  gdk_set_program_class(std::string(config::IDENTIFIER).c_str());
  set_default_icon();
  if (s.setup.menu) {
    GMenuModel* bar = build_menu_bar(s, s.setup.menu());
    gtk_application_set_menubar(s.app, bar);
    g_object_unref(bar);
  }
  if (!start_file_server(s)) std::fprintf(stderr, "[tessmaril] local files cannot be shown\n");
}

// Creates the main window once; later activations only present it.
void ensure_window() {
  Shell& s = shell();
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }
  GtkWidget* window = gtk_application_window_new(s.app);
  s.window = GTK_WINDOW(window);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(s.window, std::string(config::MAIN_WINDOW.title).c_str());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (GMenuModel* model = gtk_application_get_menubar(s.app))
    gtk_box_pack_start(GTK_BOX(box), gtk_menu_bar_new_from_model(model), FALSE, FALSE, 0);
  create_web_view(s);
  GtkWidget* view = GTK_WIDGET(s.view);
  // The sizes are the page's, with the menu bar on top: the window opens at
  // the page's size request, which then drops to the minimum so the user can
  // shrink it that far and no further.
  gtk_widget_set_size_request(view, config::MAIN_WINDOW.width, config::MAIN_WINDOW.height);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(view, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gtk_widget_set_size_request(w, config::MAIN_WINDOW.min_width, config::MAIN_WINDOW.min_height);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  if (s.setup.setup_hook) s.setup.setup_hook(s.handle);
}

void on_activate(GApplication*, gpointer) { ensure_window(); }

void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer) {
  ensure_window();
  std::vector<std::string> urls;
  for (gint i = 0; i < n; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  Shell& s = shell();
  if (s.setup.on_open_urls) s.setup.on_open_urls(s.handle, urls);
}

// Sessions start programs with a soft limit of 1,024 open files, which media
// playback, decoding and the local-file server's connections can reach
// together; the hard limit is what the system allows us.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

gint on_local_options(GApplication*, GVariantDict* options, gpointer) {
  if (g_variant_dict_contains(options, "version")) {
    std::printf("%s %s\n", std::string(config::PRODUCT_NAME).c_str(), std::string(config::VERSION).c_str());
    return 0;
  }
  Shell& s = shell();
  if (g_variant_dict_contains(options, "automation")) s.automation = true;
  const char* holds = g_getenv("TESSMARIL_READ_HOLD");
  s.read_holds = read_holds(s.automation, holds ? holds : "");
  return -1;
}

gboolean on_terminate_signal(gpointer) {
  Shell& s = shell();
  if (!s.should_terminate || s.should_terminate()) end_application(s, 0);
  return G_SOURCE_CONTINUE;
}

void on_query_end(GtkApplication*, gpointer) {
  Shell& s = shell();
  sync_logout_inhibit(s);
  if (s.should_terminate) (void)s.should_terminate();
}

}  // namespace

void end_application(Shell& s, int status) {
  s.exit_status = status;
  if (s.app) g_application_quit(G_APPLICATION(s.app));
}

void on_terminate_request(std::function<bool()> should_terminate) {
  Shell& s = shell();
  s.should_terminate = std::move(should_terminate);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate_signal, nullptr);
}

bool under_automation() { return shell().automation; }

void run_shell(int argc, char** argv, ShellSetup setup) {
  raise_open_file_limit();
  Shell& s = shell();
  s.setup = std::move(setup);
  s.handle.emit = [](std::string_view event, std::string payload) {
    post_to_main([e = std::string(event), p = std::move(payload)] { deliver_event(shell(), e, p); });
    return true;
  };
  s.handle.exit = [](int code) { post_to_main([code] { end_application(shell(), code); }); };
  s.handle.state = s.setup.state;

  // The program's name is the application's identifier whatever the
  // executable is called: the window's class and the desktop entry agree.
  g_set_prgname(std::string(config::IDENTIFIER).c_str());
  s.app = gtk_application_new(std::string(config::IDENTIFIER).c_str(), G_APPLICATION_HANDLES_OPEN);
  g_application_add_main_option(G_APPLICATION(s.app), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Accept WebDriver sessions (WebKitWebDriver)", nullptr);
  g_application_add_main_option(G_APPLICATION(s.app), "version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Print the name and version, then exit", nullptr);
  g_signal_connect(s.app, "handle-local-options", G_CALLBACK(on_local_options), nullptr);
  g_signal_connect(s.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(s.app, "open", G_CALLBACK(on_open), nullptr);
  // The session's logout is a terminate request too.
  g_object_set(s.app, "register-session", TRUE, nullptr);
  g_signal_connect(s.app, "query-end", G_CALLBACK(on_query_end), nullptr);

  // A file URL naming another host would reach us (here, or through the
  // running instance) as a bare path: the command line is checked as text.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (i == 0 || !refused_file_url(argv[i])) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(s.app), static_cast<int>(args.size()) - 1, args.data());
  if (s.setup.on_exit) s.setup.on_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  // Process-wide state is never torn down: worker threads may still run.
  std::_Exit(s.exit_status != 0 ? s.exit_status : status);
}

}  // namespace tessmaril_lib::shell
