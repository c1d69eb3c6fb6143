// A neighbour that never answers holds up only the requests that wait for it, and the answers a
// stopping gateway owes still go out: the built binary against a billing service that takes
// every Calculate and never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "test_http.h"

namespace tolldesk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StuckNeighbourTest, HungPricedChecksHoldUpNoOtherRouteAndStoppingAnswersWhatIsOwed) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  stack.billing().calculate().Hang();

  uint16_t port = testing::FreePort();
  Process p(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();

  // 64 priced checks, each waiting for a billing answer that never comes.
  constexpr size_t kHung = 64;
  std::vector<std::unique_ptr<testing::Client>> checks;
  for (size_t i = 0; i < kHung; ++i) {
    checks.push_back(std::make_unique<testing::Client>(port, std::chrono::seconds(30)));
    ASSERT_TRUE(checks.back()->Send(testing::RawRequest("POST", "/ParkingCheck",
                                                        "Content-Type: application/xml\r\n",
                                                        ParkingCheckXml(kPartnerID, kCard))));
  }
  ASSERT_TRUE(stack.billing().calculate().WaitForCalls(kHung, std::chrono::seconds(20)))
      << stack.billing().calculate().Calls();

  // Payments, state reports and metrics are answered as if nothing waited.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto start = Clock::now();
    auto pay = PostXml(port, "/ParkInfoPay",
                       ParkInfoPayXml(kPartnerID, kCard, "P-stuck-" + std::to_string(round), 10));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_TRUE(pay);
    EXPECT_NE(pay->body.find(R"(ResultCode="1")"), std::string::npos) << pay->body;

    start = Clock::now();
    auto state =
        testing::Fetch(port, "POST", "/state", "Content-Type: application/json\r\n",
                       R"({"id":"hestor-7","state":{"date":"2024-05-01T10:00:00+03:00"}})");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);

    auto metrics = testing::Fetch(port, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
  }

  // Stopping: the server goes on answering during the second after the signal, a payment
  // reported then is kept and answered, and the hung checks get their answer (the billing call
  // is cancelled) before the process ends with status 0.
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto late = PostXml(port, "/ParkInfoPay", ParkInfoPayXml(kPartnerID, kCard, "P-late", 10));
  ASSERT_TRUE(late) << "no answer during the stop wait";
  EXPECT_NE(late->body.find(R"(ResultCode="1")"), std::string::npos) << late->body;
  for (auto& c : checks) {
    auto answer = c->Read();
    ASSERT_TRUE(answer) << "a hung check was left without an answer";
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_NE(answer->body.find("calculate request error"), std::string::npos) << answer->body;
  }
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace tolldesk::e2e
