/*
 * Performs one blocking HTTPS GET with libcurl and collects the body in memory under a byte limit.
 * https_get checks the scheme, starts libcurl once per process and sets up a handle limited to
 * https for the request and its redirects. on_data streams the body into a Sink, whose flag lets
 * the caller tell an abort for size from other write errors. transport_failure sorts the remaining
 * libcurl codes into network errors and other request failures. The handle and header list are
 * owned by unique_ptrs, so every return frees them.
 */
#include "app/update/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessmaril_lib::app_update {

namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return false;
  }
  return true;
}

// Shared with on_data through CURLOPT_WRITEDATA; lives on https_get's stack for the duration of
// the transfer.
struct Sink {
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

// Subtracting keeps the test free of overflow, and since only chunks that fit are stored, the body
// never exceeds `max_bytes`. With a limit of 1000, 900 bytes stored and a chunk of 200, the chunk
// is refused. Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (bytes > sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // abandons the transfer
  }
  sink->body.insert(sink->body.end(), data, data + bytes);
  return bytes;
}

// These codes get the "network error: " prefix; every other code reads "request failed: ".
bool transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::string too_large(std::uint64_t max) {
  return "the answer is larger than the limit of " + std::to_string(max) + " bytes";
}

}  // namespace

Step<HttpsAnswer> https_get(const HttpsRequest& r) {
  if (!is_https(r.url)) return Failure{"refused to fetch a URL that is not https"};
  // call_once starts libcurl globally once, even when first calls race; the result is kept, so a
  // failed start makes every later call fail too.
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK) return Failure{"libcurl did not start"};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Failure{"libcurl did not start"};
  const std::string accept = "Accept: " + r.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept.c_str()), &curl_slist_free_all);
  if (!headers) return Failure{"out of memory"};
  Sink sink;
  sink.max_bytes = r.max_bytes;

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Limits both the first request and each redirect to https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A sixth redirect ends the transfer with an error that reads "request failed".
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // An empty proxy turns off every proxy, those named in the environment too.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which matters when calls run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the certificate to name the requested host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
    // Clearing the directory path leaves the given file as the only trust source.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  // Refuses early when the server announces a larger length; bodies without a declared length are
  // caught by on_data.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  // Both ways of exceeding the limit give the same message.
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.too_large))
    return Failure{too_large(r.max_bytes)};
  if (rc != CURLE_OK) {
    const std::string text = curl_easy_strerror(rc);
    return Failure{transport_failure(rc) ? "network error: " + text : "request failed: " + text};
  }
  HttpsAnswer answer;
  // The status is not judged here; callers decide which codes they accept.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace tessmaril_lib::app_update
