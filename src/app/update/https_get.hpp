// One HTTPS GET with libcurl, for the update component.
//
//   HttpsRequest r{.url = url, .accept = "application/json", .max_bytes = 1 << 20};
//   Step<HttpsAnswer> a = https_get(r);   // a.value().status, a.value().body
//
// HTTPS only, redirects too (at most five); the peer's certificate and host
// name are verified; no proxy is taken from the environment; the connection
// and the whole transfer have time limits; a body larger than `max_bytes` is
// abandoned. Blocks the calling thread; any thread.
//
// Failures: transport problems (name lookup, connection, TLS, time limits,
// a broken transfer) read "network error: ..."; a body over the limit, a
// refused scheme and the rest say what happened without that prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/update/failure.hpp"

namespace tessmaril_lib::app_update {

struct HttpsRequest {
  std::string url;
  std::string accept;   // the Accept header
  std::string ca_file;  // PEM trust anchors used instead of the system's; empty: the system's
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::uint64_t max_bytes = 1 << 20;
};

struct HttpsAnswer {
  long status = 0;  // the final HTTP status
  std::vector<std::uint8_t> body;
};

Step<HttpsAnswer> https_get(const HttpsRequest& request);

}  // namespace tessmaril_lib::app_update
