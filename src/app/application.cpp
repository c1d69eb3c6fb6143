#include "app/application.h"

#include "app/build_info.h"
#include "app/http_host.h"
#include "clog/clog.h"
#include "services/healthcheck/controller/controller.h"
#include "services/metrics/controller/controller.h"

namespace tolldesk::app {

base::Result<std::unique_ptr<Application>> Application::New(const base::Context& ctx,
                                                            base::CancelFunc cancel, CLI cli,
                                                            ApplicationSettings settings) {
  // Taken before any configuration exists: the default logger, at trace level.
  auto entry = clog::Entry(ctx).WithField("func", "service.New");

  // Configuration loading takes its place here once it exists: it opens the store, reads the
  // configurations and returns the configured context used from here on.
  Options options;
  options.cli = std::move(cli);
  const base::Context& configured = ctx;

  std::unique_ptr<Application> app(new Application(std::move(options), std::move(cancel)));

  HttpHostOptions host;
  host.access_log_fd = settings.access_log_fd;
  app->server_ = HttpServer(configured, host);

  if (auto err = InitServices(*app, configured, *app->server_)) {
    return base::Fail(base::Error::Wrap("init services error", err));
  }

  Run(configured, *app->server_, app->options_.cli.port);

  if (entry.Enabled(clog::Level::kDebug)) {
    DiagnosticsOptions diagnostics;
    diagnostics.address = settings.diagnostics_address;
    diagnostics.version = kVersion;
    diagnostics.commit = kCommit;
    auto agent = DiagnosticsAgent::Start(configured, std::move(diagnostics));
    if (!agent) return base::Fail(agent.error());
    app->agent_ = *std::move(agent);
  }

  // Registration in service discovery follows here once the store client exists.
  return app;
}

Application::~Application() {
  agent_.reset();
  if (server_) server_->Stop();
}

void Application::Close() {
  if (cancel_) cancel_();
}

base::Error InitServices(Application& /*app*/, const base::Context& ctx, http::Server& server) {
  // The service identifier is the configuration's id; it is empty until configuration
  // loading exists. The rest of the wiring (cache, lookups, clients, partner, state and
  // publication routes) goes between these two.
  healthcheck::controller::New(server, "", kVersion);
  metrics::controller::New(ctx, server);
  return {};
}

}  // namespace tolldesk::app
