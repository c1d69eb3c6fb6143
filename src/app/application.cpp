#include "app/application.h"

#include "app/access.h"
#include "app/build_info.h"
#include "app/config/options.h"
#include "app/http_host.h"
#include "clog/clog.h"
#include "http/tls.h"
#include "services/publicator/usecase/usecase.h"

namespace tolldesk::app {

base::Result<std::unique_ptr<Application>> Application::New(const base::Context& ctx,
                                                            base::CancelFunc cancel, CLI cli,
                                                            ApplicationSettings settings) {
  // Taken before any configuration exists: the default logger, at trace level, also after the
  // configured logger replaced it.
  auto entry = clog::Entry(ctx).WithField("func", "service.New");

  config::Settings config_settings;
  config_settings.version = kVersion;
  config_settings.commit = kCommit;
  auto loaded = config::New(ctx, std::move(cli), config_settings);
  if (!loaded) return base::Fail(loaded.error());
  const base::Context configured = loaded->first;

  std::unique_ptr<Application> app(new Application(std::move(loaded->second), std::move(cancel)));

  base::Result<Access> access = ReadAccess(app->options_.config);
  if (!access) return base::Fail(base::Error::Wrap("init access error", access.error()));

  HttpHostOptions host;
  host.access_log_fd = settings.access_log_fd;
  host.trusted_proxies = access->trusted_proxies;
  if (const config::Tls& tls = app->options_.config.http.tls; tls.enabled()) {
    host.server.tls = http::TlsOptions{tls.cert_file, tls.key_file, tls.client_ca_file};
    // Read now, so that a key open to others or a certificate that does not load stops the
    // start like any other bad setting, rather than leaving the gateway up without its port.
    if (auto context = http::NewTlsContext(*host.server.tls); !context) {
      return base::Fail(base::Error::Wrap("init http server error", context.error()));
    }
  }
  // The server answers until the application is destroyed, which the entry point does only
  // after the second it waits once the root context was cancelled: meanwhile GET "/ready" can
  // tell a load balancer that the process is stopping. So the server's context carries the
  // configured logger but not the root's cancellation.
  auto [serving, stop_serving] =
      base::WithCancel(clog::WithEntry(base::Context::Background(), clog::Entry(configured)));
  app->stop_serving_ = std::move(stop_serving);
  app->server_ = HttpServer(serving, host);
  // The requests' work that can only block (a store read that is not in the mirror, the
  // look-up of the billing service) gets threads of its own, as long as requests are served.
  app->blocking_ = std::make_shared<base::BlockingPool>(serving, kBlockingThreads, "blocking-");
  // A password is checked against its hash, slow on purpose: one thread of its own, so that
  // guessing holds up neither the I/O threads nor the store reads. A partner's next request with
  // the same password is not hashed again.
  if (access->HasPasswords()) {
    app->services_.hashing = std::make_shared<base::BlockingPool>(serving, 1, "hashing-");
  }

  if (auto err = initServices(app->options_, *access, configured, *app->server_, app->blocking_,
                              app->services_)) {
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

  entry.Infof("register service");
  if (auto err = app->options_.store->RegisterService(configured, app->options_.service, {})) {
    return base::Fail(err);
  }
  entry.Infof("register service complete");
  return app;
}

Application::~Application() {
  agent_.reset();
  // Cancels the requests still in progress (their calls to the neighbours watch the request's
  // context) and sends the answers they owe; then nothing is left to resume on the server's
  // threads, and the blocking pool, which resumes requests there, can end before them.
  if (server_) server_->Stop();
  if (services_.hashing) services_.hashing->Stop();
  // The delivery worker awaits discovery reads on the blocking pool too.
  if (services_.publicator) services_.publicator->Stop();
  if (blocking_) blocking_->Stop();
  if (stop_serving_) stop_serving_();
}

void Application::Close() {
  if (cancel_) cancel_();
}

}  // namespace tolldesk::app
