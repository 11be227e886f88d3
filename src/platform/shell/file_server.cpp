// The local-file protocol: a loopback HTTP server that serves files inside
// the allowed scope to the page's <audio> and <img> elements (WebKitGTK
// cannot play media from a custom scheme). Only 127.0.0.1, a random port,
// a random per-launch token as the first path component, GET and HEAD,
// single byte ranges as 206.
#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

struct Server {
  SoupServer* server = nullptr;
  std::string token;
};
Server& server_state() {
  static Server* s = new Server();
  return *s;
}

void plain_status(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

// The file the request names, or none: "/<token>/<percent-encoded path>".
std::optional<std::string> requested_path(SoupServerMessage* msg) {
  const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
  const std::string prefix = "/" + server_state().token + "/";
  if (!raw || std::string_view(raw).substr(0, prefix.size()) != prefix) return std::nullopt;
  // g_uri_unescape_string refuses an escaped NUL.
  gchar* decoded = g_uri_unescape_string(raw + prefix.size(), nullptr);
  if (!decoded) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  return path;
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) return plain_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  auto path = requested_path(msg);
  if (!path || !config::local_file_allowed(*path, g_get_home_dir(), g_get_tmp_dir()))
    return plain_status(msg, SOUP_STATUS_NOT_FOUND);

  // Checked above on the real path; opened again without following a link in
  // the last component, and the descriptor's own file must be regular.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path->c_str(), nullptr), &std::free);
  int fd = real ? ::open(real.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return plain_status(msg, SOUP_STATUS_NOT_FOUND);
  }
  GBytes* whole = nullptr;
  if (st.st_size == 0) {
    whole = g_bytes_new_static("", 0);
  } else {
    GMappedFile* mapped = g_mapped_file_new_from_fd(fd, FALSE, nullptr);
    if (mapped) {
      whole = g_mapped_file_get_bytes(mapped);
      g_mapped_file_unref(mapped);
    }
  }
  ::close(fd);
  if (!whole) return plain_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);

  const goffset total = static_cast<goffset>(g_bytes_get_size(whole));
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  gchar* type = g_content_type_guess(real.get(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  soup_message_headers_set_content_type(res, mime ? mime : "application/octet-stream", nullptr);
  g_free(mime);
  g_free(type);
  soup_message_headers_replace(res, "Accept-Ranges", "bytes");
  soup_message_headers_replace(res, "Cache-Control", "no-store");
  soup_message_headers_replace(res, "Access-Control-Allow-Origin", std::string(config::APP_ORIGIN).c_str());
  // Files are media and images for the page, never documents that run.
  soup_message_headers_replace(res, "Content-Security-Policy", "sandbox; default-src 'none'");
  soup_message_headers_replace(res, "X-Content-Type-Options", "nosniff");

  GBytes* body = g_bytes_ref(whole);
  guint status = SOUP_STATUS_OK;
  if (soup_message_headers_get_one(req, "Range")) {
    SoupRange* ranges = nullptr;
    int count = 0;
    // libsoup lets "bytes=<past the end>-" through as an empty range.
    bool satisfiable = soup_message_headers_get_ranges(req, total, &ranges, &count);
    if (satisfiable && count == 1 && (ranges[0].start > ranges[0].end || ranges[0].end >= total)) {
      soup_message_headers_free_ranges(req, ranges);
      satisfiable = false;
    }
    if (!satisfiable) {
      g_bytes_unref(body);
      g_bytes_unref(whole);
      gchar* cr = g_strdup_printf("bytes */%" G_GINT64_FORMAT, static_cast<gint64>(total));
      soup_message_headers_replace(res, "Content-Range", cr);
      g_free(cr);
      return plain_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
    }
    // Several ranges are answered with the whole file, which the standard allows.
    if (count == 1) {
      g_bytes_unref(body);
      const goffset start = ranges[0].start, end = ranges[0].end;
      body = g_bytes_new_from_bytes(whole, static_cast<gsize>(start), static_cast<gsize>(end - start + 1));
      soup_message_headers_set_content_range(res, start, end, total);
      status = SOUP_STATUS_PARTIAL_CONTENT;
    }
    soup_message_headers_free_ranges(req, ranges);
  }
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  g_bytes_unref(body);
  g_bytes_unref(whole);
}

}  // namespace

bool start_file_server(Shell& s) {
  Server& st = server_state();
  st.token = random_token();
  if (st.token.empty()) return false;
  st.server = soup_server_new("server-header", "", nullptr);
  soup_server_add_handler(st.server, nullptr, on_request, nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(st.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "[tessmaril] local-file server: %s\n", error ? error->message : "failed");
    if (error) g_error_free(error);
    return false;
  }
  GSList* uris = soup_server_get_uris(st.server);
  if (!uris) return false;
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  s.files_origin = "http://127.0.0.1:" + std::to_string(port);
  s.files_base = s.files_origin + "/" + st.token + "/";
  return true;
}

}  // namespace tessmaril_lib::shell
