/*
 * Prepares the HTTP server and later opens its listener. HttpServer settles the thread count
 * first, since the constructor takes the options, then installs the middleware chain. The caller
 * mounts its routes between HttpServer and Run, because routes must be in place before the server
 * starts.
 */
#include "app/http_host.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "auth/request.h"
#include "clog/clog.h"
#include "http/middleware.h"
#include "services/metrics/request_metrics.h"

namespace tolldesk::app {

namespace {

// The cores this process may run on: its affinity mask, which taskset, a cpuset and systemd's
// CPUAffinity narrow; at least one.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

std::unique_ptr<http::Server> HttpServer(const base::Context& ctx, const HttpHostOptions& options) {
  http::ServerOptions server_options = options.server;
  // Zero and below mean one thread per usable core: with a mask of 2 cores, 0 becomes 2 and 3
  // stays 3.
  if (server_options.io_threads <= 0) server_options.io_threads = UsableCores();
  auto server = std::make_unique<http::Server>(ctx, server_options);
  http::ClientIP client_ip;
  if (!options.trusted_proxies.empty()) {
    client_ip = [trusted = options.trusted_proxies](const http::Request& request) {
      return auth::RequestClientAddress(request, trusted).to_string();
    };
  }
  server->Use(http::AccessLog(options.access_log_fd, std::move(client_ip)));
  server->Use(metrics::RequestMetricsMiddleware());
  server->Use(http::RequestID());
  server->Use(http::BodyDump(ctx));
  return server;
}

void Run(const base::Context& ctx, http::Server& server, int port) {
  auto entry = clog::Entry(ctx).WithField("func", "service.run");
  entry.Infof("start http listener");
  // Checked before the cast, which would wrap 65616 to 80 and open the wrong port; 0 passes and
  // picks a free one.
  if (port < 0 || port > 65535) {
    entry.Errorf("start http server error: listen tcp :{}: invalid port", port);
    return;
  }
  if (auto err = server.Start(static_cast<uint16_t>(port))) {
    entry.Errorf("start http server error: {}", err.text());
  }
}

}  // namespace tolldesk::app
