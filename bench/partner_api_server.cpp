// The service's HTTP server with its middleware, GET /health and the partner routes, over the
// real API use case and lookups, with the store mirror, the outbox and the billing service
// replaced by in-memory stand-ins, so that scripts/bench can load the partner path without
// etcd, Redis or gRPC neighbours.
//
//   partner_api_server PORT [LEVEL]
//
// Serves on all interfaces at PORT until SIGINT or SIGTERM. The access log goes to standard
// output and the service log (at LEVEL, info by default) to standard error, as the service
// writes them. The store holds partner "bench" and client 1 with card "1001", whose session
// "S1" is not active (so a ParkingCheck never asks the billing service), with two payments.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/http_host.h"
#include "app/signals.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "clog/clog.h"
#include "services/api/controller/controller.h"
#include "services/api/controller/partner_xml/xml_pages.h"
#include "services/api/usecase/usecase.h"
#include "services/billing/usecase/usecase.h"
#include "services/client/repository/repository.h"
#include "services/client/usecase/usecase.h"
#include "services/healthcheck/controller/controller.h"
#include "services/session/repository/repository.h"
#include "services/session/usecase/usecase.h"
#include "storage/errors.h"
#include "storage/storage.h"

namespace {

using namespace tolldesk;

// A mirror that never changes after start: read-only, so no lock is needed.
class StaticCache final : public storage::Cacher {
 public:
  explicit StaticCache(std::map<std::string, std::string, std::less<>> data)
      : data_(std::move(data)) {}

  void AddHandler(std::string_view, storage::EventHandler) override {}
  base::Error Close(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    auto it = data_.find(key);
    if (it == data_.end()) return base::Fail(storage::ErrDataNotFound);
    return it->second;
  }
  bool IsOnline() override { return true; }
  bool IsWarm() override { return true; }
  base::Result<std::vector<std::string>> Keys(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }

 private:
  const std::map<std::string, std::string, std::less<>> data_;
};

// Accepts every change and forgets it; nothing waits in it.
class NullOutbox final : public domain::publicator::Usecase {
 public:
  base::Result<std::vector<domain::session::Payment>> GetPayments(std::string_view) override {
    return std::vector<domain::session::Payment>{};
  }
  base::Async<base::Error> Publish(const base::Context&, const domain::publicator::Data&) override {
    co_return base::Error{};
  }
};

// A flat price for active sessions.
class FlatBilling final : public domain::billing::Repository {
 public:
  base::Async<base::Result<int64_t>> GetCost(const base::Context&,
                                             const domain::session::Session&) override {
    co_return 300;
  }
};

int Usage() {
  std::fprintf(stderr, "usage: partner_api_server PORT [LEVEL [CERT_FILE KEY_FILE]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5 || argc == 4) return Usage();
  char* end = nullptr;
  long port = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return Usage();
  clog::Level level = clog::Level::kInfo;
  if (argc >= 3) {
    auto parsed = clog::ParseLevel(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "partner_api_server: %s\n", parsed.error().text().c_str());
      return Usage();
    }
    level = *parsed;
  }
  clog::SetLevel(level);

  // Before any thread starts, so that every thread inherits the mask; the XML reader's
  // settings are the service's.
  api::controller::partner_xml::KeepXmlPagePerThread();
  if (base::Error err = app::BlockTerminationSignals(); err) {
    std::fprintf(stderr, "partner_api_server: %s\n", err.text().c_str());
    return 1;
  }
  auto signals = app::SignalListener::Start();
  if (!signals) {
    std::fprintf(stderr, "partner_api_server: %s\n", signals.error().text().c_str());
    return 1;
  }

  auto cache = std::make_shared<StaticCache>(std::map<std::string, std::string, std::less<>>{
      {"/store/clients/card/1001", "1"},
      {"/store/clients/list/1", R"({"id":1,"card":"1001"})"},
      {"/store/clients/session/1", "S1"},
      {"/store/sessions/S1",
       R"({"id":"S1","client":1,"status":2,"start":"2024-03-01T10:15:00+03:00",)"
       R"("payments":[{"uin":"P1","amount":100,"method":2,"date":"2024-03-01T10:20:00+03:00"},)"
       R"({"uin":"P2","amount":50,"method":1,"date":"2024-03-01T10:25:00+03:00"}]})"},
  });
  base::Context ctx = base::Context::Background();
  auto blocking = std::make_shared<base::BlockingPool>(ctx, app::kBlockingThreads, "blocking-");
  auto uc = api::usecase::New(
      api::usecase::Options{},
      std::make_shared<session::usecase::Usecase>(
          std::make_shared<session::repository::Repository>(cache)),
      std::make_shared<NullOutbox>(),
      std::make_shared<billing::usecase::Usecase>(std::make_shared<FlatBilling>()),
      std::make_shared<client::usecase::Usecase>(
          std::make_shared<client::repository::Repository>(cache)),
      blocking);

  app::HttpHostOptions host;
  // With a certificate and its key, the same server over TLS.
  if (argc == 5) host.server.tls = http::TlsOptions{argv[3], argv[4], ""};
  std::unique_ptr<http::Server> server = app::HttpServer(ctx, host);
  healthcheck::controller::New(*server, "partner-api-bench", "bench");
  api::controller::New(
      ctx, *server, uc,
      api::controller::Options{.partners = {api::controller::Partner{.id = "bench"}}});
  if (base::Error err = server->Start(static_cast<uint16_t>(port)); err) {
    std::fprintf(stderr, "partner_api_server: %s\n", err.text().c_str());
    return 1;
  }
  (*signals)->caught().Wait();
  server->Stop();
  return 0;
}
