// A partner's day against the built binary with fake billing and stand services, once with the
// store on etcd and the queue on nats-server and once with both on Redis: the price of a
// session, a payment delivered to the stand service, a device state relayed to the queue, the
// registration, health and metrics; and a payment that survives the gateway being killed right
// after it answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "e2e_util.h"
#include "process.h"
#include "queue/queue.h"
#include "stack.h"
#include "storage/sd.h"
#include "support/redis/redis_server.h"
#include "test_http.h"

namespace tolldesk::e2e {
namespace {

// The publication worker runs every 10 seconds; a delivery is waited for a little longer.
constexpr auto kDeliveryLimit = std::chrono::seconds(25);

std::string ConfigURL() { return std::string("storage://") + kConfigKey; }

// A Redis subscription completes in the background and the server drops what is published
// before it, so the test waits until the server counts a subscriber of `channel`. The NATS
// client writes its subscription out at once, long before the gateway has started.
bool WaitForSubscriber(Stack& stack, const std::string& channel) {
  if (stack.backend() != Backend::kRedis) return true;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    auto reply = testsupport::RawCommand(stack.redis().address(), {"PUBSUB", "NUMSUB", channel});
    if (reply && *reply != channel + " 0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PartnerDayTest : public ::testing::TestWithParam<Backend> {};

TEST_P(PartnerDayTest, PriceDeliverRelayRegisterAndReport) {
  auto started = Stack::Start(GetParam());
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;

  // The state reports the gateway relays, as a neighbour on the queue sees them. What the
  // callback touches is declared first, so that it outlives the subscription.
  std::mutex mu;
  std::vector<std::string> states;
  base::Signal state_seen;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto subscriber = queue::New(ctx, stack.QueueURL());
  ASSERT_TRUE(subscriber) << subscriber.error().text();
  ASSERT_FALSE(
      (*subscriber)->Subscribe(ctx, "states", [&](const base::Context&, const queue::Message& m) {
        std::lock_guard lock(mu);
        states.push_back(m.data);
        state_seen.Fire();
      }));
  ASSERT_TRUE(WaitForSubscriber(stack, "states"));

  uint16_t port = testing::FreePort();
  Process p(stack.Args(ConfigURL(), port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();

  // Start-up in its order; the lines up to "logger init" come through the default (text)
  // logger, "logger init complete" and later ones through the configured JSON logger.
  const std::string out = p.output();
  std::string missing;
  EXPECT_TRUE(InOrder(
      out,
      {"storage init", "storage init complete", "started", "service config load start",
       "service config load complete", "parking initialization start",
       "parking ininitialization complete", "completed", "logger init",
       R"("msg":"logger init complete")", R"("msg":"service config: id: tolldesk-e2e)",
       R"("msg":"parking config: id: 1)", R"("msg":"queue init")", R"("msg":"queue init complete")",
       R"("msg":"database initialization start")", R"("msg":"database initialization complete")",
       "start http listener", "register service", "register service complete"},
      &missing))
      << missing << "\n"
      << out;
  EXPECT_NE(LineWith(out, "storage init complete").front(), '{');
  EXPECT_NE(LineWith(out, "logger init").front(), '{');
  EXPECT_NE(LineWith(out, "grace_time: 5m0s"), "");
  EXPECT_NE(LineWith(out, R"("msg":"logger init complete")").find(R"("stack":"e2e")"),
            std::string::npos);

  // Registered in service discovery as the neighbours find it.
  auto record = stack.Get(std::string("/services/runtime/") + kServiceID);
  ASSERT_TRUE(record) << record.error().text();
  storage::Service service;
  ASSERT_FALSE(storage::FromJson(*record, service)) << *record;
  EXPECT_EQ(service.name, "tolldesk");
  EXPECT_EQ(service.type, storage::ServiceType::kTolldesk);
  EXPECT_EQ(service.device, 12);
  EXPECT_EQ(service.version, "1.9.12-rc");
  EXPECT_EQ(service.advertise_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(service.config_url, ConfigURL());
  EXPECT_FALSE(service.start.IsZero());

  // The price of the session: the billing service's cost less what was paid before.
  auto check = PostXml(port, "/ParkingCheck", ParkingCheckXml(kPartnerID, kCard));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200) << check->body;
  EXPECT_EQ(Element(check->body, "Cost"), std::to_string(kCost)) << check->body;
  EXPECT_EQ(Element(check->body, "TotalCharge"), std::to_string(kCost - kPaidBefore))
      << check->body;
  EXPECT_EQ(Element(check->body, "SessionId"), kSessionID) << check->body;
  ASSERT_EQ(stack.billing().calculate().Calls(), 1u);
  EXPECT_EQ(stack.billing().calculate().Requests()[0].id(), kSessionID);

  // A partner that is not configured is refused without asking anyone.
  auto stranger = PostXml(port, "/ParkingCheck", ParkingCheckXml("stranger", kCard));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 400);
  EXPECT_NE(stranger->body.find("invalid PartnerID"), std::string::npos) << stranger->body;
  EXPECT_EQ(stack.billing().calculate().Calls(), 1u);

  // The payment is answered at once, with the stop time five minutes (the grace time) on.
  auto before = base::Time::Now();
  auto pay = PostXml(port, "/ParkInfoPay",
                     ParkInfoPayXml(kPartnerID, kCard, "P-day", kCost - kPaidBefore));
  ASSERT_TRUE(pay);
  EXPECT_EQ(pay->status, 200) << pay->body;
  EXPECT_NE(pay->body.find(R"(ResultCode="1")"), std::string::npos) << pay->body;
  auto stop = Element(pay->body, "AnticipatedStopTime");
  ASSERT_TRUE(stop) << pay->body;
  auto stop_time = base::Time::ParseRFC3339(*stop);
  ASSERT_TRUE(stop_time) << *stop;
  EXPECT_GE(stop_time->Sub(before), std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_LE(stop_time->Sub(before), std::chrono::minutes(5) + std::chrono::seconds(10));

  // ... and reaches the stand service on a tick of the publication worker.
  EXPECT_TRUE(WaitForPayment(stack.stand(), "P-day", kDeliveryLimit)) << p.output();

  // A device state goes out on "states" with the device and the pay station type.
  auto state = testing::Fetch(port, "POST", "/state", "Content-Type: application/json\r\n",
                              R"({"id":"hestor-7","state":{"date":"2024-05-01T10:00:00+03:00"}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  ASSERT_TRUE(state_seen.WaitFor(ctx, std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].find(R"("id":"hestor-7","type":10,"state":{)"), std::string::npos)
        << states[0];
    EXPECT_NE(states[0].find("2024-05-01T10:00:00+03:00"), std::string::npos) << states[0];
  }

  auto health = testing::Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(std::string(R"({"service":")") + kServiceID + R"(","status":"OK")"),
            std::string::npos)
      << health->body;
  auto metrics = testing::Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("process_"), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Backends, PartnerDayTest,
                         ::testing::Values(Backend::kEtcd, Backend::kRedis),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return BackendName(info.param);
                         });

TEST(OutboxRestartTest, PaymentAnsweredBeforeAKillIsDeliveredAfterTheRestart) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;

  uint16_t port = testing::FreePort();
  {
    Process first(stack.Args(ConfigURL(), port));
    ASSERT_TRUE(WaitUntilServing(first, port)) << first.output();
    auto pay = PostXml(port, "/ParkInfoPay", ParkInfoPayXml(kPartnerID, kCard, "P-kill", 150));
    ASSERT_TRUE(pay);
    ASSERT_NE(pay->body.find(R"(ResultCode="1")"), std::string::npos) << pay->body;
    first.Kill();
    // The worker's first tick is ten seconds after the start: nothing was delivered yet, so
    // only the outbox file can carry the payment over.
    ASSERT_EQ(stack.stand().add_payments().Calls(), 0u)
        << "delivered before the kill; nothing shown";
  }

  Process second(stack.Args(ConfigURL(), port));
  ASSERT_TRUE(WaitUntilServing(second, port)) << second.output();
  EXPECT_TRUE(WaitForPayment(stack.stand(), "P-kill", kDeliveryLimit)) << second.output();
  // Delivered once: the record left the outbox after the stand service took it.
  EXPECT_FALSE(stack.stand().add_payments().WaitForCalls(2, std::chrono::seconds(12)))
      << stack.stand().add_payments().Calls();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace tolldesk::e2e
