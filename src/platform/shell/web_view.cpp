// The web view: its context and storage, the bridge's message handler, the
// navigation rules, and delivery of answers, channel messages and events.
#include <jsc/jsc.h>

#include <string>

#include "config/app_config.hpp"
#include "engine/flags.hpp"
#include "engine/json_write.hpp"
#include "platform/shell/bridge_message.hpp"
#include "platform/shell/main_queue.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

bool on_own_origin(const char* uri) {
  const std::string prefix = std::string(config::APP_ORIGIN) + "/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// Calls the page's bridge with one answer, channel message or event.
void call_page(Shell& s, const char* kind, const std::string& name, long long id, const std::string& payload) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "kind", "s", kind);
  g_variant_dict_insert(&dict, "name", "s", name.c_str());
  g_variant_dict_insert(&dict, "id", "x", static_cast<gint64>(id));
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  // The web view reads the arguments during the call and takes no reference.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      s.view, "const b = window.__TESSMARIL__; if (b) b.__deliver(kind, name, id, payload);", -1, args, nullptr,
      nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

// The text of an answer as the page's bridge reads it: "o<json>" resolves,
// "e<json>" rejects with that value, "b<base64>" resolves raw bytes.
std::string answer_text(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Json: return "o" + r.json;
    case Reply::Kind::Reject: return "e" + r.json;
    case Reply::Kind::Bytes: break;
  }
  gchar* text = g_base64_encode(r.bytes.data(), r.bytes.size());
  std::string out = std::string("b") + text;
  g_free(text);
  return out;
}

// A channel argument ({"__channel": <id>}) becomes a channel whose messages
// go to that id on the page through the ordered queue.
ProgressChannel open_channel(const nlohmann::json& v, unsigned generation) {
  if (!v.is_object() || v.size() != 1 || !v.contains("__channel")) return nullptr;
  const nlohmann::json& id = v["__channel"];
  if (!id.is_number_integer()) return nullptr;
  const long long channel_id = id.get<long long>();
  auto sink = std::make_shared<ChannelSink>();
  sink->post = [channel_id, generation](std::string message) {
    post_to_main([channel_id, generation, m = std::move(message)] {
      deliver_channel(shell(), generation, channel_id, m);
    });
    return true;
  };
  return sink;
}

// One call from the page. Its answer travels like channel messages and
// events, through the ordered queue as a call into the page that made it:
// nothing of the page's script engine is held here while a command runs (a
// command may run for minutes, and the web view retires the script context a
// message arrived in once it has been idle). Answers why not when the message
// is no call.
std::string handle_call(Shell& s, std::string_view text) {
  BridgeRead read = read_bridge_message(text, s.bridge_key);
  if (!read.call) return read.refusal;
  if (read.call->id == 0) return "invalid call: no call number";
  const long long call_id = static_cast<long long>(read.call->id);
  const unsigned generation = s.page_generation;
  auto respond = [call_id, generation](Reply r) {
    post_to_main([call_id, generation, text = answer_text(r)] {
      Shell& sh = shell();
      if (sh.view && generation == sh.page_generation) call_page(sh, "answer", "", call_id, text);
    });
  };
  const std::string cmd = std::move(read.call->cmd);
  nlohmann::json args = std::move(read.call->args);

  // Only the main window's own page may call anything.
  if (!on_own_origin(webkit_web_view_get_uri(s.view))) {
    respond(Reply::reject("not granted: " + cmd));
    return {};
  }

  if (cmd.rfind("plugin:", 0) == 0) {
    if (!config::operation_granted(cmd)) respond(Reply::reject("not granted: " + cmd));
    else run_operation(s, cmd, args, respond);
    return {};
  }

  CommandRequest req;
  req.name = cmd;
  req.args = std::move(args);
  req.respond = respond;
  req.state = s.setup.state;
  req.app = &s.handle;
  req.open_channel = [generation](const nlohmann::json& v) { return open_channel(v, generation); };
  if (!dispatch_command(std::move(req))) respond(Reply::reject("command " + cmd + " not found"));
  sync_logout_inhibit(s);
  return {};
}

// A call that was taken gets its answer later (above); the message's own
// reply then goes out empty when the signal returns. A refused message is
// answered at once, with a value made in the context the message came in,
// which is the web view's own right now.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
  std::string refusal = "invalid call";
  if (jsc_value_is_string(value)) {
    gsize size = 0;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    refusal = handle_call(shell(), std::string_view(text ? text : "", text ? size : 0));
    if (bytes) g_bytes_unref(bytes);
  }
  if (!refusal.empty()) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), answer_text(Reply::reject(refusal)).c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }
  return TRUE;
}

// Navigation stays on the application's own origin; no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !on_own_origin(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void flush_held_events(Shell& s) {
  auto held = std::move(s.held_events);
  s.held_events.clear();
  for (auto& [name, payload] : held) deliver_event(s, name, payload);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  Shell& s = shell();
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    s.page_ready = false;
    if (event == WEBKIT_LOAD_COMMITTED) ++s.page_generation;
  } else if (event == WEBKIT_LOAD_FINISHED && on_own_origin(webkit_web_view_get_uri(view))) {
    s.page_ready = true;
    flush_held_events(s);
  }
}

void load_start_page(WebKitWebView* view) {
  const std::string start = std::string(config::APP_ORIGIN) + std::string(config::MAIN_WINDOW.page);
  webkit_web_view_load_uri(view, start.c_str());
}

// The page is gone with its process: the run it drove ends (so quitting is
// no longer refused) and the page is loaded again, at once unless its
// process also died less than ten seconds before, so that a page that kills
// its process every time does not spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  constexpr gint64 kCrashLoopUs = 10 * G_USEC_PER_SEC;
  Shell& s = shell();
  s.page_ready = false;
  ++s.page_generation;
  if (s.setup.on_page_lost) s.setup.on_page_lost();
  sync_logout_inhibit(s);
  const gint64 now = g_get_monotonic_time();
  const bool looping = s.last_page_loss != 0 && now - s.last_page_loss < kCrashLoopUs;
  s.last_page_loss = now;
  if (!looping) return load_start_page(view);
  g_timeout_add_seconds(10, +[](gpointer) -> gboolean {
    if (Shell& sh = shell(); sh.view) load_start_page(sh.view);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return shell().view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::PRODUCT_NAME).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

std::string app_dir(const char* base) {
  gchar* p = g_build_filename(base, std::string(config::IDENTIFIER).c_str(), nullptr);
  std::string out(p);
  g_free(p);
  return out;
}

}  // namespace

void deliver_event(Shell& s, const std::string& name, const std::string& payload) {
  if (!s.view || !s.page_ready) {
    s.held_events.emplace_back(name, payload);
    return;
  }
  call_page(s, "event", name, 0, payload);
}

void deliver_channel(Shell& s, unsigned generation, long long id, const std::string& payload) {
  if (s.view && generation == s.page_generation) call_page(s, "channel", "", id, payload);
}

void create_web_view(Shell& s) {
  // The page's storage (its settings) is kept between launches.
  const std::string data = app_dir(g_get_user_data_dir()), cache = app_dir(g_get_user_cache_dir());
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  register_app_scheme(s);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessmaril", nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message), nullptr);
  const std::string allow = std::string(config::APP_ORIGIN) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  s.bridge_key = random_token();
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(s.files_base, s.bridge_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Under test automation the page's console goes to standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, s.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", content, "settings", settings,
                                        "is-controlled-by-automation", s.automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  connect_drag_and_drop(s);
  load_start_page(s.view);
}

void sync_logout_inhibit(Shell& s) {
  const bool active = RUN_ACTIVE.load(std::memory_order_relaxed);
  if (active && s.logout_cookie == 0 && s.window) {
    s.logout_cookie = gtk_application_inhibit(s.app, s.window, GTK_APPLICATION_INHIBIT_LOGOUT,
                                              "Recordings are being processed");
  } else if (!active && s.logout_cookie != 0) {
    gtk_application_uninhibit(s.app, s.logout_cookie);
    s.logout_cookie = 0;
  }
}

}  // namespace tessmaril_lib::shell
