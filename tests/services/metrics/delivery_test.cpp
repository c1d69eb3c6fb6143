// The delivery worker's failures by kind, from real gRPC calls of the stand client to a fake
// stand service, as the metrics page shows them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "database/database.h"
#include "fakes/fake_servicer.h"
#include "fakes/fake_stand_server.h"
#include "services/metrics/delivery_collector.h"
#include "services/metrics/registry.h"
#include "services/publicator/repository/repository.h"
#include "services/publicator/usecase/usecase.h"
#include "services/stand/repository/repository.h"
#include "services/stand/usecase/usecase.h"
#include "support/async/run.h"

namespace tolldesk::metrics {
namespace {

using namespace std::chrono_literals;

// Online, so that every pass delivers.
class OnlineSession final : public domain::session::Usecase {
 public:
  base::Result<domain::session::Session> GetByClient(const base::Context&,
                                                     domain::client::ClientID) override {
    return base::Fail(base::Error::New("not used"));
  }
  bool IsOfflineMode() override { return false; }
};

bool Eventually(const std::function<bool()>& condition, base::Duration limit = 10s) {
  const auto deadline = base::Clock::now() + limit;
  while (!condition()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

storage::Service Stand(const std::string& address) {
  storage::Service service;
  service.id = "stand-1";
  service.type = storage::ServiceType::kOrvane;
  service.advertise_grpc_address = address;
  service.available = true;
  return service;
}

// A delivery worker over an outbox file of its own, in a folder removed at the end, that
// holds one waiting payment of session "S-1" and is delivered every 20 ms to the stand services
// `registered` in discovery.
class Worker {
 public:
  explicit Worker(const std::vector<storage::Service>& registered) {
    char tmpl[] = "/tmp/delivery-metrics-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "no temporary folder";
      return;
    }
    folder_.path = tmpl;
    const base::Context ctx = base::Context::Background();
    base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(tmpl);
    if (!db) {
      error_ = db.error().text();
      return;
    }
    auto outbox = publicator::repository::New(ctx, *db);
    if (!outbox) {
      error_ = outbox.error().text();
      return;
    }
    auto discovery = std::make_shared<fakes::FakeServicer>();
    for (const storage::Service& s : registered) {
      if (base::Error err = discovery->RegisterService(ctx, s, {})) {
        error_ = err.text();
        return;
      }
    }
    blocking_ = std::make_shared<base::BlockingPool>(ctx, 1, "blocking-");
    usecase_ = publicator::usecase::New(
        ctx, *outbox, std::make_shared<OnlineSession>(),
        stand::usecase::New(stand::repository::New(discovery, blocking_)), 20ms);
    domain::session::Payment payment;
    payment.uin = "P-1";
    payment.amount = 100;
    if (base::Error err =
            RunAwait(usecase_->Publish(ctx, domain::publicator::Data{"S-1", {payment}, {}}))) {
      error_ = err.text();
    }
  }
  ~Worker() {
    if (usecase_) usecase_->Stop();
    if (blocking_) blocking_->Stop();
  }

  // Empty once the payment waits in the outbox.
  const std::string& error() const { return error_; }
  const std::shared_ptr<publicator::usecase::Usecase>& usecase() const { return usecase_; }

 private:
  // Destroyed last, after the outbox file is closed.
  struct Folder {
    std::string path;
    ~Folder() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
  } folder_;
  std::string error_;
  std::shared_ptr<base::BlockingPool> blocking_;
  std::shared_ptr<publicator::usecase::Usecase> usecase_;
};

TEST(DeliveryMetricsTest, FailuresAreCountedByWhyTheStandServiceDidNotTakeTheRecord) {
  std::unique_ptr<fakes::FakeStandServer> stand = fakes::FakeStandServer::Start();
  ASSERT_NE(stand, nullptr);
  stand->add_payments().FailWith(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "closed"));
  std::unique_ptr<fakes::FakeStandServer> gone = fakes::FakeStandServer::Start();
  ASSERT_NE(gone, nullptr);
  gone->Stop();

  struct Case {
    const char* name;
    std::vector<storage::Service> registered;
    const char* kind;
  };
  const Case cases[] = {
      {"no stand service in discovery", {}, "stand_not_found"},
      {"nothing listens at its address", {Stand(gone->address())}, "stand_unreachable"},
      {"it answers with an error", {Stand(stand->address())}, "stand_refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker(c.registered);
    ASSERT_EQ(worker.error(), "");
    const std::shared_ptr<publicator::usecase::Usecase>& publicator = worker.usecase();

    ASSERT_TRUE(Eventually([&] { return publicator->delivery_stats().failures >= 2; }));
    publicator->Stop();
    const uint64_t failures = publicator->delivery_stats().failures;
    std::vector<MetricFamily> families;
    ASSERT_FALSE(DeliveryCollector(publicator).Collect(families));
    const std::string text = EncodeText(families);
    // Every kind is shown from the start, and they add up to the records that failed.
    for (const char* kind : {"stand_not_found", "stand_unreachable", "stand_refused", "outbox"}) {
      const std::string line =
          "tolldesk_delivery_failures_total{kind=\"" + std::string(kind) + "\"} " +
          (kind == std::string(c.kind) ? std::to_string(failures) : "0") + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_NE(text.find("tolldesk_outbox_payments_waiting 1\n"), std::string::npos) << text;
  }
}

TEST(DeliveryMetricsTest, ADeliveryCutShortByTheStopIsNoFailure) {
  std::unique_ptr<fakes::FakeStandServer> stand = fakes::FakeStandServer::Start();
  ASSERT_NE(stand, nullptr);
  stand->add_payments().Hang();
  Worker worker({Stand(stand->address())});
  ASSERT_EQ(worker.error(), "");

  // The stand service holds the call until the worker stops and gives it up.
  ASSERT_TRUE(stand->add_payments().WaitForCalls(1, std::chrono::milliseconds(10000)));
  worker.usecase()->Stop();
  EXPECT_EQ(worker.usecase()->delivery_stats().failures, 0u);
}

}  // namespace
}  // namespace tolldesk::metrics
