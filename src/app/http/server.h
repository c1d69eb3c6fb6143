// The service's HTTP/1.1 server: a router by method and exact path, a middleware chain and a
// listener on all interfaces.
//
// Connections are read and written on a few I/O threads (each connection stays on one). A route's handler runs on a bounded
// worker pool unless the route is marked Dispatch::kInline (only for handlers that never
// block, such as the health report), so a handler that waits on a network call never stalls
// other connections. When the pool's queue is full the request is answered with 503.
//
// A route added with HandleAsync may answer after its handler returns (a payment answered once
// its synced commit is done, without a worker waiting for the disk); the answer goes out when
// the handler calls its completion, from whatever thread.
//
// Each request gets its own context, a child of the server's context, cancelled when the
// client closes the connection, so that work done for it ends with it. Malformed requests are
// answered with 400 (431 for oversized headers or trailers) and the connection is closed; a
// body over the size limit is answered with 413 without being read.
//
// Memory is bounded whatever clients send: a connection buffers at most max_header_bytes
// besides the body it reads, connections past max_connections are answered 503 and closed, and
// a body that would take the bodies held by all connections past max_body_bytes_held is
// answered 503. Nothing a client sends ends the process: whatever a connection's code or a
// handler throws is logged, counted (see stats) and ends that connection or request only.
//
// Routes and middleware are added before Start; afterwards the server is only read, from any
// thread. Stop (and the destructor) end the listener, the I/O threads and the workers; a
// handler still running is waited for, and so is the completion of one that deferred its answer. Cancelling the server's context stops it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/http/message.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tolldesk::app::http {

struct ServerOptions {
  int io_threads = 2;
  // Handlers that wait (a synced commit, a billing call) need a worker each for as long as they
  // wait: with fewer workers than busy connections, payments queue up behind the commit instead
  // of joining it. More workers than that only add thread switches to handlers that do not
  // wait, so 64: a worker for every connection of a heavy partner load.
  int workers = 64;
  // Workers woken at once for arriving requests; past that a request waits for the next worker
  // to finish, which costs no thread switch. When requests wait for longer (their handlers are
  // waiting on something), more workers are woken. 0: eight per processor.
  int running_workers = 0;
  // Requests waiting for a worker; more are answered with 503.
  size_t queue_capacity = 1024;
  size_t max_body_bytes = 4 << 20;
  // The request line and header fields, and the trailer fields of a chunked body, each.
  size_t max_header_bytes = 64 << 10;
  // Connections open at once; one more is answered 503 and closed.
  size_t max_connections = 1024;
  // Request bodies held at once by all connections, counted as they are announced (a length)
  // or arrive (chunks); a body that does not fit is answered 503.
  size_t max_body_bytes_held = 16 << 20;
  // Longest wait for a request's header and body, and for the next request on an idle
  // keep-alive connection.
  base::Duration read_timeout = std::chrono::seconds(60);
};

enum class Dispatch {
  kWorker,  // the handler may block: run it on the worker pool
  // The handler never blocks and does little work: run it on the I/O thread. A request whose
  // body is over kInlineBodyLimit still goes to the pool, since reading a large body alone
  // would hold up the other connections of the thread.
  kInline,
};
inline constexpr size_t kInlineBodyLimit = 64 << 10;

// What a server has counted since it started (or, from ProcessStats, all servers of the
// process together); read from any thread.
struct ServerStats {
  uint64_t connections = 0;          // open now
  uint64_t refused_connections = 0;  // answered 503 for the connection limit
  uint64_t refused_bodies = 0;       // answered 503 for the body budget
  uint64_t faults = 0;               // exceptions caught on a connection or in a handler
  uint64_t body_bytes_held = 0;      // now
};

ServerStats ProcessStats();

class Server {
 public:
  explicit Server(const base::Context& ctx, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Adds a middleware; the first added is the outermost.
  void Use(Middleware middleware);
  // Adds a route; a second route for the same method and path replaces the first.
  void Handle(std::string method, std::string path, Handler handler,
              Dispatch dispatch = Dispatch::kWorker);
  // Adds a route whose handler may answer after it returns (see Done).
  void HandleAsync(std::string method, std::string path, AsyncHandler handler,
                   Dispatch dispatch = Dispatch::kWorker);

  // Listens on all interfaces at `port` (0 picks a free one) and starts serving. The error
  // reads like "listen tcp :8080: bind: address already in use".
  base::Error Start(uint16_t port);
  // The port listened on, once started.
  uint16_t port() const;
  ServerStats stats() const;
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolldesk::app::http
