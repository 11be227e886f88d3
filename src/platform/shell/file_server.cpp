// The local-file protocol: a loopback HTTP server that serves files inside
// the allowed scope to the page's <audio> and <img> elements (WebKitGTK
// cannot play media from a custom scheme). Only 127.0.0.1, a random port, a
// random per-launch token as the first path component, GET and HEAD, one
// byte range as 206 (none when the request carries If-Range).
//
// Another local user can connect too, so nothing is held for a request that
// is not ours: the Host must be our own address and port and the token must
// lead the path, checked as soon as the headers are in; anything else is
// answered 404 and its connection closed. A connection has
// kFileServerIdleSeconds from its acceptance for its whole request head
// (a byte now and then does not keep it), and at most kFileServerConnections
// are held: the oldest one that has not yet made a request of ours gives way
// to a new one, so idle connections cannot use up the process's descriptors.
//
// The main loop never touches a file: a request is paused while a worker
// opens the file (once: type and scope are checked on what was opened) and
// reads it, a chunk at a time, each chunk written before the next is read.
// Under automation a test may have reads held back (read_hold.hpp): the
// next read is then put off by a timer on the server's context.
#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "engine/path_text.hpp"
#include "platform/shell/local_file.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

constexpr std::uint64_t kChunkBytes = 256 * 1024;

struct Connection {
  GSocket* socket;    // weakly held: soup owns it
  bool ours = false;  // has made a request with our Host and token
  bool dropped = false;
  GSource* head_deadline = nullptr;  // until its request head is in
};

// A test hold and when a read first reached its byte (monotonic µs, 0:
// not yet). `hold` is fixed once the server runs; `reached` is touched on
// the server's context only.
struct HeldFile {
  ReadHold hold;
  gint64 reached = 0;
};

struct Server {
  SoupServer* server = nullptr;
  GMainContext* context = nullptr;  // where the server's sources run
  GThreadPool* workers = nullptr;
  std::string token;
  std::string host;  // "127.0.0.1:<port>", as the Host header must read
  std::string home, temp;
  std::vector<Connection> connections;  // accept order; the server's context only
  std::vector<HeldFile> held;           // test holds; the list never changes once started
};
Server& server_state() {
  static Server* s = new Server();
  return *s;
}

// Runs `fn` on the server's context. Any thread.
void on_server_loop(std::function<void()> fn) {
  g_main_context_invoke_full(
      server_state().context, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on a worker thread: file system calls may block.
void on_worker(std::function<void()> fn) {
  g_thread_pool_push(server_state().workers, new std::function<void()>(std::move(fn)), nullptr);
}

// ---- connections ------------------------------------------------------------------

Connection* find_connection(GSocket* socket) {
  for (Connection& c : server_state().connections)
    if (c.socket == socket) return &c;
  return nullptr;
}

void end_head_deadline(Connection& c) {
  if (!c.head_deadline) return;
  g_source_destroy(c.head_deadline);
  g_source_unref(c.head_deadline);
  c.head_deadline = nullptr;
}

void forget_connection(gpointer, GObject* gone) {
  auto& list = server_state().connections;
  std::erase_if(list, [gone](Connection& c) {
    if (G_OBJECT(c.socket) != gone) return false;
    end_head_deadline(c);
    return true;
  });
}

void drop(Connection& c) {
  c.dropped = true;
  end_head_deadline(c);
  // The peer's next read, and ours, see the end; soup then lets it go.
  g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
}

// One deadline for the whole head: a socket timeout would count from each
// read, and a peer sending a byte now and then would never meet it.
void start_head_deadline(Connection& c) {
  c.head_deadline = g_timeout_source_new(kFileServerIdleSeconds * 1000);
  g_source_set_callback(
      c.head_deadline,
      +[](gpointer socket) -> gboolean {
        // The source ends with its connection, so the socket is still there.
        if (Connection* late = find_connection(static_cast<GSocket*>(socket))) drop(*late);
        return G_SOURCE_REMOVE;
      },
      c.socket, nullptr);
  g_source_attach(c.head_deadline, server_state().context);
}

// A connection was accepted; its one request head has kFileServerIdleSeconds to
// arrive. Every answer closes its connection: libsoup does not notice a
// client leaving a kept-alive connection, which it would then hold for ever.
void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  GSocket* socket = soup_server_message_get_socket(msg);
  if (!socket || find_connection(socket)) return;
  Server& st = server_state();
  std::erase_if(st.connections, [](Connection& c) {
    const bool gone = c.dropped || g_socket_is_closed(c.socket);
    if (gone) {
      end_head_deadline(c);
      g_object_weak_unref(G_OBJECT(c.socket), forget_connection, nullptr);
    }
    return gone;
  });
  st.connections.push_back({socket});
  g_object_weak_ref(G_OBJECT(socket), forget_connection, nullptr);
  start_head_deadline(st.connections.back());
  std::size_t live = st.connections.size();
  for (Connection& c : st.connections) {
    if (live <= static_cast<std::size_t>(kFileServerConnections)) break;
    if (!c.ours) {
      drop(c);
      --live;
    }
  }
}

// ---- requests -----------------------------------------------------------------------

void plain_status(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

// Answers (the connection then closes, as after every answer). A request
// that announces a body gets no answer: its connection is shut at once, so
// that not one byte of the body is waited for or kept.
void refuse(SoupServerMessage* msg, guint status) {
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  const SoupEncoding encoding = soup_message_headers_get_encoding(req);
  const bool body = encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
                    (encoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(req) > 0);
  GSocket* socket = soup_server_message_get_socket(msg);
  if (body && socket) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  plain_status(msg, status);
}

std::string token_prefix() { return "/" + server_state().token + "/"; }

// As soon as the headers are in: a request that is not ours is refused
// before its body is read or anything is opened.
void on_headers(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  Server& st = server_state();
  const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  const std::string prefix = token_prefix();
  if (!host || st.host != host || !path || std::string_view(path).substr(0, prefix.size()) != prefix)
    return refuse(msg, SOUP_STATUS_NOT_FOUND);
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  // A paused player may leave its answer unread for a while: from here on
  // nothing is timed.
  if (GSocket* socket = soup_server_message_get_socket(msg)) {
    if (Connection* c = find_connection(socket)) {
      c->ours = true;
      end_head_deadline(*c);
    }
  }
}

// One request being answered. Its fields are touched on the server's
// context, except `file`, which only the one worker step in flight uses.
struct Job {
  SoupServerMessage* msg;  // a reference of ours
  std::string path;
  bool head = false;
  std::optional<std::string> range;
  std::optional<LocalFile> file;
  HeldFile* held = nullptr;          // the test hold on this file, if any
  std::uint64_t first = 0, end = 0;  // the answer's bytes: first .. end - 1
  std::uint64_t next = 0;            // the first byte not read yet
  bool gone = false;                // the message finished or its connection went away
  std::vector<gulong> handlers;

  ~Job() { g_object_unref(msg); }
};
using JobPtr = std::shared_ptr<Job>;

// What a worker step found out, for the server's context.
struct Opened {
  guint status = SOUP_STATUS_NOT_FOUND;
  std::uint64_t total = 0;
  std::string mime;
  GBytes* chunk = nullptr;  // the first bytes of the body
  bool held = false;        // a body whose first bytes a test hold puts off
};

void release(const JobPtr& job) {
  job->gone = true;
  for (gulong h : job->handlers) g_signal_handler_disconnect(job->msg, h);
  job->handlers.clear();
}

// Reads the next chunk, which stops short of a held byte; null (with errno)
// when the file ended early or failed.
GBytes* read_chunk(Job& job) {
  std::uint64_t n = std::min(kChunkBytes, job.end - job.next);
  if (job.held && job.next < job.held->hold.from) n = std::min(n, job.held->hold.from - job.next);
  auto* buf = static_cast<char*>(g_malloc(n));
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(job.file->fd(), buf + got, n - got, static_cast<off_t>(job.next + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      g_free(buf);
      return nullptr;
    }
    got += static_cast<std::uint64_t>(r);
  }
  job.next += n;
  return g_bytes_new_take(buf, n);
}

void fail_midway(const JobPtr& job) {
  // The length is promised: the only honest end is a broken connection.
  if (GSocket* socket = soup_server_message_get_socket(job->msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  soup_message_body_complete(soup_server_message_get_response_body(job->msg));
  soup_server_message_unpause(job->msg);
}

void send_chunk(const JobPtr& job, GBytes* chunk) {
  if (job->gone) return g_bytes_unref(chunk);
  soup_message_body_append_bytes(soup_server_message_get_response_body(job->msg), chunk);
  g_bytes_unref(chunk);
  soup_server_message_unpause(job->msg);
}

// Milliseconds the next read of `job` must wait for its test hold; 0 when
// it may go now. The first read to reach the held byte starts the hold.
guint hold_wait(Job& job) {
  HeldFile* h = job.held;
  if (!h || job.next < h->hold.from) return 0;
  const gint64 now = g_get_monotonic_time();
  if (h->reached == 0) h->reached = now;
  const gint64 left_us = h->reached + gint64{h->hold.ms} * 1000 - now;
  return left_us > 0 ? static_cast<guint>((left_us + 999) / 1000) : 0;
}

// Reads the next chunk on a worker and sends it, once any test hold on it
// has passed. The server's context.
void read_next(JobPtr job) {
  if (const guint wait = hold_wait(*job)) {
    GSource* timer = g_timeout_source_new(wait);
    g_source_set_callback(
        timer,
        +[](gpointer p) -> gboolean {
          const JobPtr& late = *static_cast<JobPtr*>(p);
          if (!late->gone) read_next(late);
          return G_SOURCE_REMOVE;
        },
        new JobPtr(std::move(job)), +[](gpointer p) { delete static_cast<JobPtr*>(p); });
    g_source_attach(timer, server_state().context);
    g_source_unref(timer);
    return;
  }
  on_worker([job = std::move(job)]() mutable {
    GBytes* chunk = read_chunk(*job);
    on_server_loop([job = std::move(job), chunk] {
      if (!chunk) return job->gone ? void() : fail_midway(job);
      send_chunk(job, chunk);
    });
  });
}

void on_wrote_chunk(SoupServerMessage*, gpointer data) {
  JobPtr job = *static_cast<JobPtr*>(data);
  if (job->gone || job->next >= job->end) return;
  read_next(std::move(job));
}

void connect_job(const JobPtr& job, const char* signal, GCallback callback) {
  job->handlers.push_back(g_signal_connect_data(
      job->msg, signal, callback, new JobPtr(job), +[](gpointer p, GClosure*) { delete static_cast<JobPtr*>(p); },
      GConnectFlags(0)));
}

void start_answer(const JobPtr& job, Opened o) {
  if (job->gone) {
    if (o.chunk) g_bytes_unref(o.chunk);
    return;
  }
  SoupServerMessage* msg = job->msg;
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  if (o.status == SOUP_STATUS_NOT_FOUND) {
    plain_status(msg, o.status);
    return soup_server_message_unpause(msg);
  }
  if (o.status == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE) {
    gchar* range = g_strdup_printf("bytes */%" G_GUINT64_FORMAT, static_cast<guint64>(o.total));
    soup_message_headers_replace(res, "Content-Range", range);
    g_free(range);
    plain_status(msg, o.status);
    return soup_server_message_unpause(msg);
  }
  soup_message_headers_set_content_type(res, o.mime.c_str(), nullptr);
  soup_message_headers_replace(res, "Accept-Ranges", "bytes");
  soup_message_headers_replace(res, "Cache-Control", "no-store");
  soup_message_headers_replace(res, "Access-Control-Allow-Origin", std::string(config::APP_ORIGIN).c_str());
  // Files are media and images for the page, never documents that run.
  soup_message_headers_replace(res, "Content-Security-Policy", "sandbox; default-src 'none'");
  soup_message_headers_replace(res, "X-Content-Type-Options", "nosniff");
  if (o.status == SOUP_STATUS_PARTIAL_CONTENT) {
    gchar* range = g_strdup_printf("bytes %" G_GUINT64_FORMAT "-%" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT,
                                   static_cast<guint64>(job->first), static_cast<guint64>(job->end - 1),
                                   static_cast<guint64>(o.total));
    soup_message_headers_replace(res, "Content-Range", range);
    g_free(range);
  }
  soup_message_headers_set_content_length(res, static_cast<goffset>(job->end - job->first));
  soup_server_message_set_status(msg, o.status, nullptr);
  if (o.chunk || o.held) {
    // Written as it is read: never the whole file in memory, and soup
    // leaves the ranges to us.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    connect_job(job, "wrote-chunk", G_CALLBACK(on_wrote_chunk));
    if (o.chunk) return send_chunk(job, o.chunk);
    return read_next(job);
  }
  soup_server_message_unpause(msg);
}

// On a worker: open, decide the range, read the first chunk.
void open_on_worker(JobPtr job) {
  Server& st = server_state();
  Opened o;
  job->file = open_local_file(job->path, st.home, st.temp);
  if (job->file) {
    for (HeldFile& h : st.held)
      if (h.hold.path == job->file->real_path()) job->held = &h;
    const std::uint64_t size = job->file->size();
    const ByteRange r = byte_range(job->head ? std::nullopt : job->range, size);
    o.total = size;
    if (r.kind == ByteRange::Kind::Unsatisfiable) {
      o.status = SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE;
    } else {
      const bool part = r.kind == ByteRange::Kind::Part;
      o.status = part ? SOUP_STATUS_PARTIAL_CONTENT : SOUP_STATUS_OK;
      job->first = job->next = part ? r.first : 0;
      job->end = part ? r.last + 1 : size;
      gchar* type = g_content_type_guess(job->file->real_path().c_str(), nullptr, 0, nullptr);
      gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
      o.mime = mime ? mime : "application/octet-stream";
      g_free(mime);
      g_free(type);
      if (!job->head && job->next < job->end) {
        // Whether a hold has passed is known on the server's context.
        o.held = job->held && job->next >= job->held->hold.from;
        if (!o.held) {
          o.chunk = read_chunk(*job);
          if (!o.chunk) o.status = SOUP_STATUS_NOT_FOUND;
        }
      }
    }
  }
  on_server_loop([job = std::move(job), o]() mutable { start_answer(job, o); });
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  // on_headers answered everything that is not ours; soup has decoded the
  // path, once: "/<token>/<the text the page knows the file by>".
  if (soup_server_message_get_status(msg) != 0) return;
  auto job = std::make_shared<Job>();
  job->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  job->path = path_bytes(std::string_view(path).substr(token_prefix().size()));
  job->head = soup_server_message_get_method(msg) == SOUP_METHOD_HEAD;
  // No answer names a validator (ETag, Last-Modified), so no If-Range can
  // match one: such a request gets the whole file (RFC 9110, 13.1.5).
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  const char* range = soup_message_headers_get_one(req, "Range");
  if (range && !soup_message_headers_get_one(req, "If-Range")) job->range = range;
  connect_job(job, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                release(*static_cast<JobPtr*>(data));
              }));
  connect_job(job, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                release(*static_cast<JobPtr*>(data));
              }));
  soup_server_message_pause(msg);
  on_worker([job = std::move(job)]() mutable { open_on_worker(std::move(job)); });
}

}  // namespace

bool start_file_server(Shell& s) {
  Server& st = server_state();
  st.token = random_token();
  if (st.token.empty()) return false;
  st.home = g_get_home_dir();
  st.temp = g_get_tmp_dir();
  for (const ReadHold& h : s.read_holds) st.held.push_back({h});
  st.context = g_main_context_ref_thread_default();
  st.workers = g_thread_pool_new(
      +[](gpointer task, gpointer) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(task));
        (*fn)();
      },
      nullptr, 4, FALSE, nullptr);
  // No Server header: nothing about us for whoever else connects.
  st.server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
  soup_server_add_early_handler(st.server, nullptr, on_headers, nullptr, nullptr);
  soup_server_add_handler(st.server, nullptr, on_request, nullptr, nullptr);
  g_signal_connect(st.server, "request-started", G_CALLBACK(on_request_started), nullptr);
  GError* error = nullptr;
  if (!st.workers || !soup_server_listen_local(st.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "[tessmaril] local-file server: %s\n", error ? error->message : "failed");
    if (error) g_error_free(error);
    return false;
  }
  GSList* uris = soup_server_get_uris(st.server);
  if (!uris) return false;
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  st.host = "127.0.0.1:" + std::to_string(port);
  s.files_origin = "http://" + st.host;
  s.files_base = s.files_origin + "/" + st.token + "/";
  return true;
}

}  // namespace tessmaril_lib::shell
