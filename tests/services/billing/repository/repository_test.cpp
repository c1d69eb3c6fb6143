// The billing client against fake billing services over loopback gRPC.
#include "services/billing/repository/repository.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/time.h"
#include "fakes/fake_billing_server.h"
#include "fakes/fake_servicer.h"
#include "fakes/log_recorder.h"
#include "storage/errors.h"
#include "support/async/run.h"

namespace tolldesk::billing::repository {
namespace {

using domain::session::Session;
using domain::session::ZoneEvent;
using domain::session::ZoneEventType;
using fakes::FakeBillingServer;
using fakes::FakeServicer;
using fakes::LogRecorder;

// Gives a service that discovery should pick; tests spoil one property, such as the type or the
// availability, to get one it should pass over.
storage::Service BillingService(std::string id, std::string address) {
  storage::Service service;
  service.id = std::move(id);
  service.type = storage::ServiceType::kTessit;
  service.advertise_grpc_address = std::move(address);
  service.available = true;
  return service;
}

// The amount differs from the cost, so returning the wrong field would show.
ostrel::proto::billing::Charge Costing(uint32_t cost) {
  ostrel::proto::billing::Charge charge;
  charge.set_cost(cost);
  charge.set_amount(1);  // fields other than cost are ignored
  charge.set_calculation("two hours");
  return charge;
}

class BillingRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    billing_ = FakeBillingServer::Start();
    ASSERT_NE(billing_, nullptr);
    // The default answer for tests that set none; a later ReplyWith, FailWith or Hang replaces it.
    billing_->calculate().ReplyWith(Costing(250));
  }

  // A repository with the fixed address of the fake.
  std::shared_ptr<Repository> Fixed() {
    // Each call makes a new repository. A failure is recorded by the expectation and yields a null
    // pointer.
    base::Result<std::shared_ptr<Repository>> repository =
        New(discovery_, "grpc://" + billing_->address(), blocking_);
    EXPECT_TRUE(repository.has_value());
    return repository.value_or(nullptr);
  }

  std::unique_ptr<FakeBillingServer> billing_;
  std::shared_ptr<FakeServicer> discovery_ = std::make_shared<FakeServicer>();
  std::shared_ptr<base::BlockingPool> blocking_ =
      std::make_shared<base::BlockingPool>(base::Context::Background(), 2, "blocking-");
  LogRecorder log_;
  // Built from log_, so it has to be declared after it.
  base::Context ctx_ = log_.Attach(base::Context::Background());
};

TEST(BillingRepositoryConstruction, RefusesAddressesWithoutTheGrpcScheme) {
  auto discovery = std::make_shared<FakeServicer>();
  // The scheme is matched exactly: upper case and a leading space are both refused. Nothing is
  // connected here, so a null pool will do.
  for (const char* url :
       {"http://127.0.0.1:9000", "127.0.0.1:9000", "GRPC://127.0.0.1:9000", " grpc://h:1"}) {
    base::Result<std::shared_ptr<Repository>> repository = New(discovery, url, nullptr);
    ASSERT_FALSE(repository.has_value()) << url;
    EXPECT_EQ(repository.error().text(),
              std::string("invalid billing connection scheme \"") + url + "\"");
  }
  // An empty url and a bare scheme are both accepted; they leave the address to discovery.
  for (const char* url : {"", "grpc://", "grpc://127.0.0.1:9000"}) {
    EXPECT_TRUE(New(discovery, url, nullptr).has_value()) << url;
  }
}

TEST_F(BillingRepositoryTest, SendsTheSessionAndReturnsTheCost) {
  Session session;
  session.id = "session-1";
  session.status = domain::session::Status::kActive;
  // A fraction of a second is cut, not rounded, and the offset kept.
  session.start = base::Time::Date(2024, 3, 5, 8, 15, 0, 999999999, 3 * 3600);
  // stop left unset: the session is open.
  session.tariff_selector = (int64_t{1} << 32) + 7;  // only the low 32 bits travel
  // One payment and one addition are present, so the zeros checked below show that they are left
  // out of the request.
  session.payments.push_back({});
  session.additions.push_back({});
  ZoneEvent entry;
  entry.type = ZoneEventType::kEntryTariffZone;
  // Set so that the empty message checked below proves it is dropped.
  entry.message = "not sent";
  entry.time = base::Time::Date(2024, 3, 5, 5, 20, 1, 500000000, 0);
  entry.device = (int64_t{1} << 32) + 3;
  entry.zone = "A";
  entry.virtual_zone = "VA";
  ZoneEvent exit;
  exit.type = ZoneEventType::kExitTariffZone;
  exit.time = base::Time::Date(2024, 3, 5, 9, 0, 0, 0, -5 * 3600);
  exit.zone = "B";
  session.zones = {entry, exit};

  base::Result<int64_t> cost = RunAwait(Fixed()->GetCost(ctx_, session));
  ASSERT_TRUE(cost.has_value()) << cost.error().text();
  EXPECT_EQ(*cost, 250);

  ASSERT_EQ(billing_->calculate().Calls(), 1u);
  const ostrel::proto::billing::Session sent = billing_->calculate().Requests()[0];
  EXPECT_EQ(sent.id(), "session-1");
  EXPECT_EQ(sent.start(), "2024-03-05T08:15:00+03:00");
  // An open session travels with the zero time written out, not with an empty text.
  EXPECT_EQ(sent.stop(), "0001-01-01T00:00:00Z");
  // 2^32 + 7 loses its upper half and arrives as 7; the device number 2^32 + 3 arrives as 3 in the
  // same way.
  EXPECT_EQ(sent.selector(), 7u);
  EXPECT_EQ(sent.additions(), 0);
  EXPECT_EQ(sent.payments(), 0u);
  EXPECT_EQ(sent.online_tariff(), "");
  ASSERT_EQ(sent.zones_size(), 2);
  EXPECT_EQ(sent.zones(0).type(), ostrel::proto::billing::ZoneEvent_Type_ENTRY);
  EXPECT_EQ(sent.zones(0).message(), "");
  EXPECT_EQ(sent.zones(0).time(), "2024-03-05T05:20:01Z");
  EXPECT_EQ(sent.zones(0).device(), 3);
  EXPECT_EQ(sent.zones(0).zone(), "A");
  EXPECT_EQ(sent.zones(0).virtual_zone(), "VA");
  EXPECT_EQ(sent.zones(1).type(), ostrel::proto::billing::ZoneEvent_Type_EXIT);
  EXPECT_EQ(sent.zones(1).time(), "2024-03-05T09:00:00-05:00");
  EXPECT_EQ(sent.zones(1).zone(), "B");
  // Discovery is never asked with a fixed address.
  EXPECT_TRUE(discovery_->Queries().empty());
}

TEST_F(BillingRepositoryTest, ACostOfZeroIsACost) {
  billing_->calculate().ReplyWith(Costing(0));
  Session session;
  session.id = "s";
  session.stop = base::Time::Date(2024, 3, 5, 10, 0, 0, 0, 0);
  base::Result<int64_t> cost = RunAwait(Fixed()->GetCost(ctx_, session));
  ASSERT_TRUE(cost.has_value()) << cost.error().text();
  // Zero is returned as a value and not taken for a missing answer.
  EXPECT_EQ(*cost, 0);
  const ostrel::proto::billing::Session sent = billing_->calculate().Requests().at(0);
  EXPECT_EQ(sent.stop(), "2024-03-05T10:00:00Z");
  EXPECT_EQ(sent.zones_size(), 0);
}

TEST_F(BillingRepositoryTest, LogsTheCall) {
  Session session;
  session.id = "session-9";
  ASSERT_TRUE(RunAwait(Fixed()->GetCost(ctx_, session)).has_value());

  struct Expected {
    std::string message;
    clog::Level level;
  };
  // The lines are compared in order. The address is logged without its scheme, and "completed" is
  // at trace level while the others are at info.
  const std::vector<Expected> expected = {
      {"started", clog::Level::kInfo},
      {"use grpc tessit url: " + billing_->address(), clog::Level::kInfo},
      {"session to calculate charge: " + session.String(), clog::Level::kInfo},
      {"calculation result: " + Costing(250).ShortDebugString(), clog::Level::kInfo},
      {"completed", clog::Level::kTrace},
  };
  const std::vector<LogRecorder::Record> lines = log_.Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].message, expected[i].message);
    EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].message;
    // The function name and the session id are on every line, the first and the last included.
    EXPECT_EQ(lines[i].Field("func"), "billing.repository.GetCost");
    EXPECT_EQ(lines[i].Field("session"), "session-9");
  }
}

TEST_F(BillingRepositoryTest, DiscoveryPicksAmongAvailableBillingServices) {
  std::unique_ptr<FakeBillingServer> second = FakeBillingServer::Start();
  ASSERT_NE(second, nullptr);
  second->calculate().ReplyWith(Costing(250));
  std::unique_ptr<FakeBillingServer> decoy = FakeBillingServer::Start();
  ASSERT_NE(decoy, nullptr);
  // Both services at the decoy's address are wrong in one way only, one by availability and one by
  // type, so a call reaching the decoy means that a filter was not applied.
  storage::Service unavailable = BillingService("billing-off", decoy->address());
  unavailable.available = false;
  storage::Service stand = BillingService("stand-1", decoy->address());
  stand.type = storage::ServiceType::kOrvane;
  for (const storage::Service& service :
       {BillingService("billing-1", billing_->address()),
        BillingService("billing-2", second->address()), unavailable, stand}) {
    ASSERT_FALSE(discovery_->RegisterService(ctx_, service, {}));
  }

  // Two urls with 16 calls each give 32 calls. Discovery is asked 32 times too, so a repository
  // does not keep the service it found for its next call.
  for (const char* url : {"", "grpc://"}) {
    base::Result<std::shared_ptr<Repository>> repository = New(discovery_, url, blocking_);
    ASSERT_TRUE(repository.has_value());
    for (int i = 0; i < 16; ++i) {
      base::Result<int64_t> cost = RunAwait((*repository)->GetCost(ctx_, Session{}));
      ASSERT_TRUE(cost.has_value()) << cost.error().text();
    }
  }
  // Both are reached (each is missed by all 32 random picks with probability 2^-32).
  EXPECT_GT(billing_->calculate().Calls(), 0u);
  EXPECT_GT(second->calculate().Calls(), 0u);
  EXPECT_EQ(billing_->calculate().Calls() + second->calculate().Calls(), 32u);
  EXPECT_EQ(decoy->calculate().Calls(), 0u);

  const std::vector<storage::Options> queries = discovery_->Queries();
  ASSERT_EQ(queries.size(), 32u);
  for (const storage::Options& query : queries) {
    EXPECT_EQ(query.service_type, storage::ServiceType::kTessit);
    EXPECT_TRUE(query.available_service);
    // Checks share reads, so the read lists them all and each check draws its own.
    EXPECT_FALSE(query.only_one);
  }
  EXPECT_EQ(log_.Find("get active tessit: billing-1").size() +
                log_.Find("get active tessit: billing-2").size(),
            32u);
}

TEST_F(BillingRepositoryTest, Failures) {
  base::Result<std::shared_ptr<Repository>> discovered = New(discovery_, "", blocking_);
  ASSERT_TRUE(discovered.has_value());

  // No billing service registered: the text of ErrDataNotFound, not the error itself.
  base::Result<int64_t> none = RunAwait((*discovered)->GetCost(ctx_, Session{}));
  ASSERT_FALSE(none.has_value());
  // The cause is carried as text only, so callers cannot match on the storage error here.
  EXPECT_EQ(none.error().text(), "get active tessit error: data not found");
  EXPECT_FALSE(base::Is(none.error(), storage::ErrDataNotFound));

  discovery_->FailWith(storage::ErrStorageOffline);
  base::Result<int64_t> offline = RunAwait((*discovered)->GetCost(ctx_, Session{}));
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().text(), "get active tessit error: storage is offline");
  // An empty error ends the simulated failure, so that the registration and the lookup below work
  // again.
  discovery_->FailWith({});

  // A discovered service without address is not refused: the call fails.
  ASSERT_FALSE(discovery_->RegisterService(ctx_, BillingService("billing-1", ""), {}));
  base::Result<int64_t> no_address = RunAwait((*discovered)->GetCost(ctx_, Session{}));
  ASSERT_FALSE(no_address.has_value());
  EXPECT_TRUE(no_address.error().text().starts_with("calculate request error: rpc error: code = "))
      << no_address.error().text();

  // A gRPC status from the service becomes text with its code and its description.
  billing_->calculate().FailWith(grpc::Status(grpc::StatusCode::INTERNAL, "no tariff"));
  base::Result<int64_t> refused = RunAwait(Fixed()->GetCost(ctx_, Session{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "calculate request error: rpc error: code = Internal desc = no tariff");

  // The repository is still made with the server stopped; the failure appears only in the call.
  billing_->Stop();
  base::Result<int64_t> gone = RunAwait(Fixed()->GetCost(ctx_, Session{}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().text().starts_with(
      "calculate request error: rpc error: code = Unavailable desc = "))
      << gone.error().text();

  // Every way out writes "completed".
  EXPECT_EQ(log_.Find("completed").size(), log_.Find("started").size());
}

// Each call tells the observer once how it ended, and how long it took, whichever way out it
// took.
TEST_F(BillingRepositoryTest, TellsTheObserverHowEachCallEnded) {
  struct Told {
    CallOutcome outcome;
    base::Duration elapsed;
  };
  std::mutex mu;
  std::vector<Told> told;
  // Captures `told` and the mutex by reference, so both must outlive the repositories it is given
  // to.
  const CallObserver observer = [&](CallOutcome outcome, base::Duration elapsed) {
    std::lock_guard lock(mu);
    told.push_back(Told{outcome, elapsed});
  };
  // Started and stopped at once to obtain an address at which nothing listens.
  std::unique_ptr<FakeBillingServer> gone = FakeBillingServer::Start();
  ASSERT_NE(gone, nullptr);
  gone->Stop();

  struct Case {
    const char* name;
    std::string url;
    // Both functions run in the case's own turn, so the fake is set up just before its call and
    // the 200 ms deadline does not start while the table is being built.
    std::function<void()> arrange;
    std::function<base::Context()> context;
    CallOutcome expected;
  };
  const auto plain = [&] { return ctx_; };
  const std::string fixed = "grpc://" + billing_->address();
  const Case cases[] = {
      {"answered", fixed, [&] { billing_->calculate().ReplyWith(Costing(10)); }, plain,
       CallOutcome::kOk},
      {"no billing service in discovery", "", [] {}, plain, CallOutcome::kNoService},
      {"the service answers with an error", fixed,
       [&] {
         billing_->calculate().FailWith(grpc::Status(grpc::StatusCode::INTERNAL, "no tariff"));
       },
       plain, CallOutcome::kRefused},
      {"nothing listens", "grpc://" + gone->address(), [] {}, plain, CallOutcome::kUnavailable},
      {"no answer within the deadline", fixed, [&] { billing_->calculate().Hang(); },
       [&] { return base::WithTimeout(ctx_, std::chrono::milliseconds(200)).first; },
       CallOutcome::kTimeout},
      {"the caller gave up", fixed, [&] { billing_->calculate().Hang(); },
       [&] {
         auto [ctx, cancel] = base::WithCancel(ctx_);
         // The context is cancelled before GetCost gets it, and the call must still be reported,
         // as cancelled.
         cancel();
         return ctx;
       },
       CallOutcome::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    base::Result<std::shared_ptr<Repository>> repository =
        New(discovery_, c.url, blocking_, observer);
    ASSERT_TRUE(repository.has_value());
    // Read before the call and again after it, so the time told to the observer cannot exceed
    // `took`.
    const auto start = base::Clock::now();
    const base::Result<int64_t> cost = RunAwait((*repository)->GetCost(c.context(), Session{}));
    const base::Duration took = base::Clock::now() - start;
    EXPECT_EQ(cost.has_value(), c.expected == CallOutcome::kOk);
    std::lock_guard lock(mu);
    // The list is cleared after each case, so a size of one means exactly one report for this
    // call.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].outcome, c.expected);
    EXPECT_GE(told[0].elapsed, base::Duration::zero());
    EXPECT_LE(told[0].elapsed, took);
    told.clear();
  }
}

TEST_F(BillingRepositoryTest, CancellingTheContextEndsACallThatIsNeverAnswered) {
  billing_->calculate().Hang();
  std::shared_ptr<Repository> repository = Fixed();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // RunAwait blocks, so the call needs a thread of its own while the test cancels. The context is
  // copied into the lambda.
  std::future<base::Result<int64_t>> call = std::async(
      std::launch::async, [&, ctx = ctx] { return RunAwait(repository->GetCost(ctx, Session{})); });
  // Waits until the server has the call, so the cancellation hits one in flight and not one that
  // has yet to start.
  ASSERT_TRUE(billing_->calculate().WaitForCalls(1, std::chrono::seconds(10)));
  cancel();
  // The future of std::async waits for its task when destroyed, so leaving the test with the call
  // still running would block.
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    billing_->Stop();  // ends the call, so that the test fails instead of hanging
    FAIL() << "the call outlived its context";
  }
  base::Result<int64_t> result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().text().starts_with("calculate request error: rpc error: code = Canceled"))
      << result.error().text();
}

TEST_F(BillingRepositoryTest, TheContextDeadlineBoundsTheCall) {
  billing_->calculate().Hang();
  std::shared_ptr<Repository> repository = Fixed();
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  std::future<base::Result<int64_t>> call = std::async(
      std::launch::async, [&, ctx = ctx] { return RunAwait(repository->GetCost(ctx, Session{})); });
  // The wait is far longer than the 200 ms deadline, so a slow machine does not fail the test.
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    billing_->Stop();  // ends the call, so that the test fails instead of hanging
    FAIL() << "the call outlived its deadline";
  }
  // Called only once the call has ended, so the DeadlineExceeded below comes from the deadline and
  // not from this cancellation.
  cancel();
  base::Result<int64_t> result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with(
      "calculate request error: rpc error: code = DeadlineExceeded"))
      << result.error().text();
}

}  // namespace
}  // namespace tolldesk::billing::repository
