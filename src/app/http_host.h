// The service's HTTP server as construction builds it: the middleware chain (access log,
// request identifier, body dump) and the listener.
#pragma once

#include <memory>

#include "auth/address_set.h"
#include "base/context.h"
#include "http/server.h"

namespace tolldesk::app {

// Threads of the pool that runs the work that can only block: a few, since requests answer from
// the mirror on their own threads, priced checks share their discovery reads, and the delivery
// worker makes one read at a time. A store that hangs holds these threads, never a request's.
inline constexpr int kBlockingThreads = 4;

struct HttpHostOptions {
  // Where the access log lines go.
  int access_log_fd = 1;
  // Proxies whose X-Forwarded-For names the client in the access log; from any other peer the
  // header is ignored.
  auth::AddressSet trusted_proxies;
  // Its I/O threads: 0 (the default here) for one per core. A request runs on its connection's
  // thread from its first byte to its answer and never blocks it, so that keeps every core
  // serving.
  http::ServerOptions server = [] {
    http::ServerOptions options;
    options.io_threads = 0;
    return options;
  }();
};

// A server with the middleware installed, outermost first: access log, request metrics,
// request identifier, body dump (through the logger of `ctx`). Routes are added by the caller; Run
// starts it.
std::unique_ptr<http::Server> HttpServer(const base::Context& ctx,
                                         const HttpHostOptions& options = {});

// Logs "start http listener" and starts listening on all interfaces at `port`. A failure is
// logged once at error level and otherwise ignored: the service keeps running without HTTP.
void Run(const base::Context& ctx, http::Server& server, int port);

}  // namespace tolldesk::app
