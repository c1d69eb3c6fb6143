#include "app/http_host.h"

#include "app/cores.h"
#include "clog/clog.h"
#include "http/middleware.h"
#include "services/metrics/request_metrics.h"

namespace tolldesk::app {

std::unique_ptr<http::Server> HttpServer(const base::Context& ctx, const HttpHostOptions& options) {
  http::ServerOptions server_options = options.server;
  if (server_options.io_threads <= 0) server_options.io_threads = UsableCores();
  auto server = std::make_unique<http::Server>(ctx, server_options);
  server->Use(http::AccessLog(options.access_log_fd));
  server->Use(metrics::RequestMetricsMiddleware());
  server->Use(http::RequestID());
  server->Use(http::BodyDump(ctx));
  return server;
}

void Run(const base::Context& ctx, http::Server& server, int port) {
  auto entry = clog::Entry(ctx).WithField("func", "service.run");
  entry.Infof("start http listener");
  if (port < 0 || port > 65535) {
    entry.Errorf("start http server error: listen tcp :{}: invalid port", port);
    return;
  }
  if (auto err = server.Start(static_cast<uint16_t>(port))) {
    entry.Errorf("start http server error: {}", err.text());
  }
}

}  // namespace tolldesk::app
