// The service's HTTP/1.1 server: a router by method and exact path, a middleware chain and a
// listener on all interfaces.
//
// Connections are read and written on a few I/O threads (each connection stays on one). A
// connection is one coroutine on its thread, from the first byte of its first request to its
// close: it reads a request, serves it with the route's chain (see Handler) and writes the
// answer. Any number of requests may wait at once, each for its own peer, without holding a
// thread, so a neighbour that never answers holds up only the requests that wait for it.
//
// Each request gets its own context, cancelled when the connection fails (the client reset it)
// or the server stops, so that work done for it ends with it. A client that ends its side
// after sending its request (a half-close, which the server cannot tell from a close) still
// gets the answer; its request is cancelled only after read_timeout. Malformed requests are
// answered with 400 (431 for oversized headers or trailers) and the connection is closed; a body
// over the size limit is answered with 413 without being read.
//
// Memory is bounded whatever clients send: a connection buffers at most max_header_bytes
// besides the body it reads, connections past max_connections are answered 503 and closed, and
// a body that would take the bodies held by all connections past max_body_bytes_held is
// answered 503. Nothing a client sends ends the process: whatever a connection's code or a
// handler throws is logged, counted (see stats) and ends that connection or request only.
//
// With TLS options (see TlsOptions) every connection first completes a TLS handshake, which
// counts among the connections open and is bounded by read_timeout like a request; a client
// that fails it or never finishes it is closed without an answer, counted in
// failed_handshakes and logged at debug level only: it is the client's failure, not the
// server's. What the handshake proved about the client is worked out once per connection and
// handed to every request of it (Request::tls). A connection that the server closes after an
// answer ends with the server's close_notify; the server never waits for the client's.
//
// Routes and middleware are added before Start; afterwards the server is only read, from any
// thread. Stop (and the destructor) closes the listener, cancels the requests being served and
// waits (up to two seconds) for their answers to go out, then ends the I/O threads. A request
// that a kept-alive connection brings after Stop began is answered 503 and its connection
// closed without serving it, and the answers Stop waits for close their connections: what was
// begun is answered, and nothing is begun that the end of the I/O threads could leave without
// its answer. Cancelling the server's context ends the I/O threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/message.h"

namespace http {

// A server whose connections all speak TLS 1.2 or 1.3 (ECDHE with AES-GCM or ChaCha20-Poly1305
// under 1.2), without renegotiation or compression; sessions may be resumed. The files are PEM
// files read once, by Start.
struct TlsOptions {
  // The server's certificate, followed by the intermediate certificates that clients need.
  std::string cert_file;
  // Its private key, unencrypted. Start refuses a key file that its group or others may read
  // or write.
  std::string key_file;
  // When set, the authorities whose client certificates the server takes: a client is asked
  // for a certificate, and one that does not verify against these fails the handshake. A client
  // without one is still served; the handlers see what it proved in Request::tls.
  std::string client_ca_file;
};

struct ServerOptions {
  int io_threads = 2;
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
  // Also bounds a TLS handshake, which counts among the connections open like a request.
  // Without TLS options the server speaks plain HTTP.
  std::optional<TlsOptions> tls;
};

// What a server has counted since it started (or, from ProcessStats, all servers of the
// process together); read from any thread.
struct ServerStats {
  uint64_t connections = 0;          // open now
  uint64_t refused_connections = 0;  // answered 503 for the connection limit
  uint64_t refused_bodies = 0;       // answered 503 for the body budget
  uint64_t faults = 0;               // exceptions caught on a connection or in a handler
  uint64_t body_bytes_held = 0;      // now
  // TLS handshakes that clients failed (or never finished): not faults of the server.
  uint64_t failed_handshakes = 0;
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
  void Handle(std::string method, std::string path, Handler handler);

  // Listens on all interfaces at `port` (0 picks a free one) and starts serving. The error
  // reads like "listen tcp :8080: bind: address already in use". With TLS options it first
  // loads the certificate and key, and fails with an error naming the file that cannot serve
  // (unreadable, malformed, a key open to others or not matching the certificate).
  base::Error Start(uint16_t port);
  // The port listened on, once started.
  uint16_t port() const;
  ServerStats stats() const;
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
