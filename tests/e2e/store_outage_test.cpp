// The gateway while etcd goes away and comes back: partners keep being answered from the local
// mirror, payments are taken into the outbox and counted in the price, nothing is delivered
// while the store is offline, and delivery resumes once etcd is back. Priced checks go on through
// the billing service that discovery found last.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "test_http.h"

namespace tolldesk::e2e {
namespace {

// What a partner is told about the demo session.
struct Price {
  std::optional<std::string> session, cost, total_charge, amount_sum;
  friend bool operator==(const Price&, const Price&) = default;
};

std::ostream& operator<<(std::ostream& os, const Price& p) {
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("(none)"); };
  return os << "session " << text(p.session) << ", cost " << text(p.cost) << ", total charge "
            << text(p.total_charge) << ", amount sum " << text(p.amount_sum);
}

// The price of the demo session, or nullopt (with a test failure) when it was not answered.
std::optional<Price> Check(uint16_t port, std::string* body = nullptr) {
  auto check = PostXml(port, "/ParkingCheck", ParkingCheckXml(kPartnerID, kCard));
  if (!check || check->status != 200) {
    ADD_FAILURE() << "ParkingCheck: " << (check ? std::to_string(check->status) + " " + check->body : "no answer");
    return std::nullopt;
  }
  if (body != nullptr) *body = check->body;
  return Price{Element(check->body, "SessionId"), Element(check->body, "Cost"),
               Element(check->body, "TotalCharge"), Element(check->body, "AmountSum")};
}

bool Pay(uint16_t port, const std::string& uin, int amount) {
  auto pay = PostXml(port, "/ParkInfoPay", ParkInfoPayXml(kPartnerID, kCard, uin, amount));
  return pay && pay->status == 200 && pay->body.find(R"(ResultCode="1")") != std::string::npos;
}

// True once `text` occurs at least `n` times in the output.
bool WaitForCount(Process& p, const std::string& text, size_t n, std::chrono::seconds limit) {
  for (auto deadline = Clock::now() + limit;;) {
    const std::string out = p.output();
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
    if (count >= n) return true;
    if (Clock::now() > deadline) return false;
    p.WaitForOutputFrom(out.size() >= text.size() ? out.size() - text.size() : 0, text, std::chrono::seconds(1));
  }
}

TEST(StoreOutageTest, EtcdStoppedWhileServingThenDeliveryResumes) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  // A fixed billing address: found through discovery, the billing service would be out of
  // reach together with the store, and the price could not be told from the mirror.
  ASSERT_FALSE(stack.Put(kConfigKey, stack.ServiceConfig(std::string("storage://") + kParkingKey) +
                                         "billing: grpc://" + stack.billing().address() + "\n"));

  uint16_t port = testing::FreePort();
  Process p(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  // All four mirrored prefixes loaded: from here on the mirror alone can answer.
  ASSERT_TRUE(WaitForCount(p, "prefix data was loaded", 4, std::chrono::seconds(15))) << p.output();

  const auto before = Check(port);
  ASSERT_TRUE(before);
  ASSERT_EQ(*before, (Price{kSessionID, std::to_string(kCost), std::to_string(kCost - kPaidBefore),
                            std::to_string(kPaidBefore)}));

  stack.etcd().Stop();
  // Every answer while the gateway notices the loss is the one from before; the loop ends
  // with the first answer given in offline mode.
  bool offline = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(15); !offline && Clock::now() < deadline;) {
    size_t from = p.size();
    auto price = Check(port);
    ASSERT_TRUE(price);
    EXPECT_EQ(*price, *before);
    offline = p.WaitForOutputFrom(from, "service is in OFFLINE mode", std::chrono::seconds(1));
  }
  ASSERT_TRUE(offline) << p.output();
  std::string missing;
  EXPECT_TRUE(InOrder(p.output(), {"service is in OFFLINE mode", "add unpublished payments [] to session"},
                      &missing))
      << missing;

  // Payments are taken while the store is down; the second one for the session joins the
  // first in the outbox, and the price counts both before the stand service has seen either.
  const size_t paid_at = p.size();
  ASSERT_TRUE(Pay(port, "P-off-1", 50)) << p.output();
  ASSERT_TRUE(Pay(port, "P-off-2", 70)) << p.output();
  std::string body;
  const auto during = Check(port, &body);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, (Price{kSessionID, std::to_string(kCost), std::to_string(kCost - kPaidBefore - 120),
                            std::to_string(kPaidBefore + 120)}))
      << body;
  EXPECT_TRUE(InOrder(body, {"P-before", "P-off-1", "P-off-2"}, &missing)) << missing << "\n" << body;
  // The line is written before the answer, but reaches this test through a pipe of its own.
  EXPECT_TRUE(p.WaitForOutputFrom(paid_at, "add unpublished payments [P-off-1 P-off-2] to session",
                                  std::chrono::seconds(5)))
      << p.output().substr(paid_at);

  // A pass of the worker while offline delivers nothing.
  ASSERT_TRUE(p.WaitForOutputFrom(paid_at, "publishing error: offline mode", std::chrono::seconds(15)))
      << p.output().substr(paid_at);
  EXPECT_EQ(stack.stand().add_payments().Calls(), 0u);

  // etcd back with its data: discovery finds the stand service again and the waiting payments
  // reach it, each once and in the order they were taken.
  ASSERT_FALSE(stack.etcd().Restart());
  EXPECT_TRUE(WaitForPayment(stack.stand(), "P-off-2", std::chrono::seconds(25))) << p.output().substr(paid_at);
  EXPECT_EQ(DeliveredPayments(stack.stand()), (std::vector<std::string>{"P-off-1", "P-off-2"}));

  // Online again, from the reloaded mirror; the stand service (a fake) did not write the
  // delivered payments into the store, so the price is the one from before.
  const size_t online_at = p.size();
  const auto after = Check(port);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(p.output().find("service is in OFFLINE mode", online_at), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Billing found through discovery: while etcd is stopped, priced checks go on with the billing
// service of the last successful discovery read, and the gateway says so once.
TEST(StoreOutageTest, PricingThroughDiscoveryGoesOnWhileEtcdIsStopped) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  uint16_t port = testing::FreePort();
  Process p(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  ASSERT_TRUE(WaitForCount(p, "prefix data was loaded", 4, std::chrono::seconds(15))) << p.output();
  const auto before = Check(port);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->cost, std::to_string(kCost));

  stack.etcd().Stop();
  bool offline = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(15); !offline && Clock::now() < deadline;) {
    size_t from = p.size();
    auto price = Check(port);
    ASSERT_TRUE(price) << p.output();
    EXPECT_EQ(*price, *before);
    offline = p.WaitForOutputFrom(from, "service is in OFFLINE mode", std::chrono::seconds(1));
  }
  ASSERT_TRUE(offline) << p.output();
  for (int i = 0; i < 5; ++i) {
    auto price = Check(port);
    ASSERT_TRUE(price) << p.output();
    EXPECT_EQ(*price, *before);
  }
  const std::string warning = "services are found in the records of the last successful read";
  EXPECT_TRUE(WaitForCount(p, warning, 1, std::chrono::seconds(5))) << p.output();
  EXPECT_FALSE(WaitForCount(p, warning, 2, std::chrono::seconds(1))) << "one warning per outage";
  EXPECT_GE(stack.billing().calculate().Calls(), 7u);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace tolldesk::e2e
