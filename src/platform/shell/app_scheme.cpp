// The custom scheme that serves the embedded front end: exact paths only,
// decompressed on every request, with the content security policy attached.
#include <libsoup/soup.h>

#include <vector>

#include "config/app_config.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

// Answers the request with a status, body, type and the policy headers; the body is moved into a
// heap vector so it stays alive while WebKit reads the stream, which does not copy it.
void finish(WebKitURISchemeRequest* request, int status, std::vector<std::uint8_t> body,
            std::string_view mime, const std::string& csp) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), static_cast<gssize>(owned->size()),
      nullptr);
  // The stream does not own the buffer: tie its lifetime to the stream.
  g_object_set_data_full(G_OBJECT(stream), "body", owned,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own, so the type goes here too.
  if (!mime.empty()) soup_message_headers_set_content_type(headers, std::string(mime).c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references are dropped here; the body vector is freed when the last
  // reference to the stream goes.
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves only URIs whose host is exactly localhost and whose path matches a table entry; anything
// else, including a URI that fails to parse, gets a plain-text 404. Every response, the 404
// included, carries the policy built from the file server's origin and the table's inline-script
// hashes.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  Shell& s = shell();
  const AssetTable& table = ui_asset_table();
  // The policy builder takes a vector of views, so the table's hashes are copied into one first.
  std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  const std::string csp = config::content_security_policy(s.files_origin, hashes);

  // G_URI_FLAGS_ENCODED leaves percent escapes in the path, so "/index%2Ehtml" does not match the
  // entry "/index.html" and gets a 404.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const bool local_host = uri && g_uri_get_host(uri) && std::string_view(g_uri_get_host(uri)) == "localhost";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);

  // A host other than localhost skips the lookup, so entry stays null and the request falls
  // through to the 404.
  const EmbeddedFile* entry = local_host ? find_asset(table, path) : nullptr;
  std::optional<std::vector<std::uint8_t>> body;
  // serve_asset looks the path up again, and fails when the stored bytes do not decompress to
  // their recorded size; that also ends in a 404.
  if (entry) body = serve_asset(table, path);
  if (!body) {
    const std::string text = "not found";
    finish(request, 404, std::vector<std::uint8_t>(text.begin(), text.end()), "text/plain", csp);
    return;
  }
  // entry is non-null here, because body is only set after the entry was found.
  finish(request, 200, std::move(*body), entry->mime, csp);
}

}  // namespace

// Registers on_request for the application's scheme and marks the scheme secure and CORS-enabled
// in the context's security manager; this has to run before the view loads a page from the scheme.
void register_app_scheme(Shell& s) {
  const std::string scheme(config::APP_SCHEME);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessmaril_lib::shell
