/*
 * Builds the gateway bottom up: the store's cache first, then repositories, the use cases over
 * them, and the controllers that mount routes on the server. The order matters, because later
 * steps copy pointers that earlier ones put into the services record. Metric objects are made
 * early, fed through callbacks given to the database and the billing repository, and registered
 * near the end. A failed step returns at once and undoes nothing, so the record keeps what was
 * built until then and the server keeps the routes already mounted.
 */
#include "app/wiring.h"

#include "app/build_info.h"
#include "base/strings.h"
#include "clog/clog.h"
#include "database/database.h"
#include "services/api/controller/controller.h"
#include "services/api/usecase/usecase.h"
#include "services/billing/repository/repository.h"
#include "services/billing/usecase/usecase.h"
#include "services/client/repository/repository.h"
#include "services/client/usecase/usecase.h"
#include "services/healthcheck/controller/controller.h"
#include "services/metrics/billing_metrics.h"
#include "services/metrics/controller/controller.h"
#include "services/metrics/delivery_collector.h"
#include "services/metrics/log_sink_collector.h"
#include "services/metrics/mirror_collector.h"
#include "services/metrics/outbox_commit_metrics.h"
#include "services/metrics/queue_collector.h"
#include "services/metrics/registry.h"
#include "services/metrics/store_collector.h"
#include "services/publicator/repository/repository.h"
#include "services/publicator/usecase/usecase.h"
#include "services/session/repository/repository.h"
#include "services/session/usecase/usecase.h"
#include "services/stand/repository/repository.h"
#include "services/stand/usecase/usecase.h"
#include "services/state/controller/controller.h"
#include "services/state/repository/repository.h"
#include "services/state/usecase/usecase.h"

namespace tolldesk::app {

namespace {

// The gateway's own metrics beyond the HTTP server's: those the wiring's components report to
// (pricing calls, outbox commits) and those read from them when gathered.
struct Metrics {
  // Shared because each object has two users: the callback that reports into it and the registry
  // entry that reads it. Both must hold the same instance, or the figures shown would stay at
  // zero.
  std::shared_ptr<metrics::BillingMetrics> billing = std::make_shared<metrics::BillingMetrics>();
  std::shared_ptr<metrics::OutboxCommitMetrics> commits =
      std::make_shared<metrics::OutboxCommitMetrics>();
};

// Needs services.cache and services.publicator to be set already, since the collectors are given
// those pointers as they are at this moment. The registrations go into the services record, so the
// collectors stay registered for as long as it keeps them.
void RegisterMetrics(const Options& options, const base::Context& ctx, const Metrics& reported,
                     Services& services) {
  const std::shared_ptr<metrics::Collector> collectors[] = {
      reported.billing,
      reported.commits,
      std::make_shared<metrics::DeliveryCollector>(services.publicator),
      std::make_shared<metrics::StoreCollector>(options.store),
      std::make_shared<metrics::MirrorCollector>(services.cache),
      std::make_shared<metrics::QueueCollector>(options.queue),
      std::make_shared<metrics::LogSinkCollector>(clog::Entry(ctx).logger()),
  };
  for (const std::shared_ptr<metrics::Collector>& collector : collectors) {
    services.metrics.push_back(std::make_unique<metrics::Registration>(collector));
  }
}

}  // namespace

base::Error initServices(const Options& options, const Access& access, const base::Context& ctx,
                         http::Server& server, std::shared_ptr<base::BlockingPool> blocking,
                         Services& services) {
  storage::Cache cache_options;
  cache_options.not_load_data = false;
  cache_options.persistent = options.config.features.persistent_cache;
  base::Result<std::shared_ptr<storage::Cacher>> cache =
      options.store->Cache(ctx, cache_options, kCachedPrefixes);
  if (!cache) return cache.error();
  // Stored before the next step that can fail. The client and session repositories and the mirror
  // collector all take this one pointer, so they share a single mirror.
  services.cache = *cache;

  healthcheck::controller::New(server, options.config.id, kVersion);
  // `ctx` ends as soon as a stop signal or a configuration change is seen; the server answers
  // for the second the process waits after that, and partner traffic should go elsewhere.
  healthcheck::controller::NewReady(server,
                                    healthcheck::controller::PaymentReadiness(
                                        ctx, [db = options.db] { return db->WriteRefusal(); }));
  // The const covers the pointers, not the objects behind them. Each callback below copies one
  // pointer, so it can go on counting after this local is gone.
  const Metrics reported;
  // Set before the outbox repository and its publication worker get the database, so that the
  // worker's commits are observed from its first one.
  options.db->OnCommit([commits = reported.commits](base::Duration elapsed, bool committed) {
    commits->Observe(elapsed, committed);
  });
  // The log entry is built once and owned by the callback, which outlives this function. The
  // refusal is used only for the two refused states.
  options.db->OnWriteStateChange([log = clog::Entry(ctx).WithField("func", "database.commit")](
                                     database::WriteState state, const base::Error& refusal) {
    switch (state) {
      case database::WriteState::kTaken: log.Infof("outbox file takes writes again"); break;
      case database::WriteState::kRefused:
        log.Errorf("writes are refused and retried with a back-off: {}", refusal.text());
        break;
      case database::WriteState::kRefusedUntilRestart:
        log.Errorf("writes are refused until the service restarts: {}", refusal.text());
        break;
    }
  });

  // Service discovery is the only part of the store the neighbours' clients get.
  std::shared_ptr<storage::Servicer> discovery = options.store;
  auto uc_stand = stand::usecase::New(stand::repository::New(discovery, blocking));

  auto uc_client = std::make_shared<client::usecase::Usecase>(
      std::make_shared<client::repository::Repository>(services.cache));
  auto uc_session = std::make_shared<session::usecase::Usecase>(
      std::make_shared<session::repository::Repository>(services.cache));

  // The outcome and the elapsed time arrive in the opposite order to the commit callback's
  // arguments, where the duration comes first.
  auto billing = billing::repository::New(
      discovery, options.config.billing_url, blocking,
      [calls = reported.billing](billing::repository::CallOutcome outcome, base::Duration elapsed) {
        calls->Observe(outcome, elapsed);
      });
  // Checked before the publicator is built, so a billing failure returns without a publication
  // worker having been started.
  if (!billing) return base::Error::Wrap("init billing repository error", billing.error());
  auto uc_billing = std::make_shared<billing::usecase::Usecase>(*billing);

  auto outbox = publicator::repository::New(ctx, options.db);
  if (!outbox) return base::Error::Wrap("init publicator repository error", outbox.error());
  // A zero interval leaves the worker at its own default.
  services.publicator =
      publicator::usecase::New(ctx, *outbox, uc_session, uc_stand, base::Duration::zero());

  api::usecase::Options api_options;
  api_options.grace_time = options.parking.business_logic.grace_time;
  // Requests publish through the same publicator object that owns the worker and that the delivery
  // collector reads, so all three see one state.
  auto uc_api = api::usecase::New(api_options, uc_session, services.publicator, uc_billing,
                                  uc_client, blocking);

  // Lists every configured partner, guarded or not; the gate is added separately below. With three
  // partners of which one is guarded, this list has three entries and the refusal counter is given
  // one id.
  api::controller::Options partners;
  for (const config::Partner& p : options.config.partners) {
    partners.partners.push_back(api::controller::Partner{p.id, p.description, p.terminals});
  }
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "service.initServices");
  for (const std::string& id : access.unguarded) {
    log.Warnf("partner {} has no credentials: anyone who reaches the port may act as it",
              base::Quote(id));
  }
  // With no guarded partner, the gate and the refusal callback stay unset and the failure counter
  // is not registered at all.
  if (!access.guarded.empty()) {
    std::vector<std::string> ids;
    for (const auto& p : access.guarded) ids.push_back(p.id);
    auto refused = std::make_shared<metrics::CounterVec>(
        "tolldesk_partner_auth_failures_total",
        "Partner requests refused because they did not present the partner's credentials.",
        "partner", ids);
    // The counter is held both by this registration and by the callback below, so a refusal can
    // still be counted if the registration goes first.
    services.metrics.push_back(std::make_unique<metrics::Registration>(refused));
    partners.on_refused = [refused](const std::string& partner) { refused->Add(partner); };
    // The hashing pool is passed on here, so the application has to put it into the services
    // record before calling initServices when a partner has a password.
    partners.gate = std::make_shared<const api::controller::PartnerGate>(
        access.guarded, access.trusted_proxies, services.hashing);
  }
  // The options are moved away here, so the partner list, the callback and the gate must be
  // complete by this line.
  api::controller::New(ctx, server, uc_api, std::move(partners));

  services.state = std::make_shared<state::repository::Repository>(ctx, options.queue);
  state::controller::New(ctx, server, std::make_shared<state::usecase::Usecase>(services.state),
                         state::controller::Sources{access.state_sources, access.trusted_proxies});

  metrics::controller::New(ctx, server);
  // Comes after the last step that can return an error, so a failed wiring leaves none of these
  // collectors registered. The metrics route is already mounted, but the listener starts only
  // after the wiring, so no request can find them absent.
  RegisterMetrics(options, ctx, reported, services);
  // Once per process: a second wiring (tests) finds it registered.
  static const bool build_info = [] {
    (void)metrics::DefaultRegistry().Register(std::make_shared<metrics::Info>(
        "tolldesk_build_info", "The running build's version and commit.",
        std::vector<std::pair<std::string, std::string>>{{"commit", kCommit},
                                                         {"version", kVersion}}));
    // The value means nothing; initialising a function-local static is what runs the lambda a
    // single time. No registration is put into the services record, so this metric is not tied to
    // the life of one application object.
    return true;
  }();
  (void)build_info;
  return {};
}

}  // namespace tolldesk::app
