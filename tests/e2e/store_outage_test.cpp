// The gateway while etcd goes away and comes back: partners keep being answered from the local
// mirror, payments are taken into the outbox and counted in the price, nothing is delivered
// while the store is offline, and delivery resumes once etcd is back. Priced checks go on through
// the billing service that discovery found last.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "support/load_threads.h"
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
    ADD_FAILURE() << "ParkingCheck: "
                  << (check ? std::to_string(check->status) + " " + check->body : "no answer");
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
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
      ++count;
    if (count >= n) return true;
    if (Clock::now() > deadline) return false;
    p.WaitForOutputFrom(out.size() >= text.size() ? out.size() - text.size() : 0, text,
                        std::chrono::seconds(1));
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
  for (auto deadline = Clock::now() + std::chrono::seconds(15);
       !offline && Clock::now() < deadline;) {
    size_t from = p.size();
    auto price = Check(port);
    ASSERT_TRUE(price);
    EXPECT_EQ(*price, *before);
    offline = p.WaitForOutputFrom(from, "service is in OFFLINE mode", std::chrono::seconds(1));
  }
  ASSERT_TRUE(offline) << p.output();
  std::string missing;
  EXPECT_TRUE(InOrder(p.output(),
                      {"service is in OFFLINE mode", "add unpublished payments [] to session"},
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
  EXPECT_EQ(*during,
            (Price{kSessionID, std::to_string(kCost), std::to_string(kCost - kPaidBefore - 120),
                   std::to_string(kPaidBefore + 120)}))
      << body;
  EXPECT_TRUE(InOrder(body, {"P-before", "P-off-1", "P-off-2"}, &missing)) << missing << "\n"
                                                                           << body;
  // The line is written before the answer, but reaches this test through a pipe of its own.
  EXPECT_TRUE(p.WaitForOutputFrom(paid_at, "add unpublished payments [P-off-1 P-off-2] to session",
                                  std::chrono::seconds(5)))
      << p.output().substr(paid_at);

  // A pass of the worker while offline delivers nothing.
  ASSERT_TRUE(
      p.WaitForOutputFrom(paid_at, "publishing error: offline mode", std::chrono::seconds(15)))
      << p.output().substr(paid_at);
  EXPECT_EQ(stack.stand().add_payments().Calls(), 0u);

  // A report the gateway refuses is counted apart from the ones it kept.
  auto refused = testing::Fetch(port, "POST", "/ParkInfoPay", "Content-Type: application/xml\r\n",
                                "<ParkInfoPay>");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;

  // An operator sees what waits: one session with its two payments, the older one taken a
  // moment ago, and the payments the partners were answered for; and that the store is gone
  // while the mirror answers in its last form, the prices still coming from the billing service.
  auto metrics = testing::Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  for (const char* line :
       {"tolldesk_outbox_sessions_waiting 1\n",
        "tolldesk_http_requests_total{code_class=\"4xx\",route=\"/ParkInfoPay\"} 1\n",
        "tolldesk_outbox_payments_waiting 2\n", "tolldesk_outbox_writes_refused 0\n",
        "tolldesk_delivery_payments_total 0\n",
        "tolldesk_http_requests_total{code_class=\"2xx\",route=\"/ParkInfoPay\"} 2\n",
        "# TYPE tolldesk_build_info gauge\n", "tolldesk_store_connected 0\n",
        "tolldesk_mirror_online{prefix=\"/store/sessions/\"} 0\n",
        "tolldesk_mirror_loads_total{prefix=\"/store/sessions/\"} 1\n",
        "tolldesk_billing_calls_total{outcome=\"unavailable\"} 0\n",
        "tolldesk_outbox_commit_failures_total 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  const std::string age = "\ntolldesk_outbox_oldest_payment_age_seconds ";
  const size_t age_at = metrics->body.find(age);
  ASSERT_NE(age_at, std::string::npos);
  const double seconds = std::stod(metrics->body.substr(age_at + age.size()));
  EXPECT_GT(seconds, 0);
  EXPECT_LT(seconds, 60);
  EXPECT_EQ(metrics->body.find("tolldesk_billing_calls_total{outcome=\"ok\"} 0\n"),
            std::string::npos);

  // etcd back with its data: discovery finds the stand service again and the waiting payments
  // reach it, each once and in the order they were taken.
  ASSERT_FALSE(stack.etcd().Restart());
  EXPECT_TRUE(WaitForPayment(stack.stand(), "P-off-2", std::chrono::seconds(25)))
      << p.output().substr(paid_at);
  EXPECT_EQ(DeliveredPayments(stack.stand()), (std::vector<std::string>{"P-off-1", "P-off-2"}));
  // Delivered, and nothing waits any more (the removal follows the stand service's answer,
  // and the count follows the removal).
  bool drained = false;
  std::string page;
  for (auto until = Clock::now() + std::chrono::seconds(10); !drained && Clock::now() < until;) {
    auto now = testing::Fetch(port, "GET", "/metrics");
    ASSERT_TRUE(now);
    page = now->body;
    drained = page.find("tolldesk_outbox_payments_waiting 0\n") != std::string::npos &&
              page.find("tolldesk_delivery_payments_total 2\n") != std::string::npos;
    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(drained) << page;
  EXPECT_NE(page.find("\ntolldesk_outbox_oldest_payment_age_seconds 0\n"), std::string::npos);
  EXPECT_NE(page.find("tolldesk_store_connected 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("tolldesk_store_reconnects_total "), std::string::npos) << page;
  EXPECT_EQ(page.find("tolldesk_store_reconnects_total 0\n"), std::string::npos) << page;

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
  for (auto deadline = Clock::now() + std::chrono::seconds(15);
       !offline && Clock::now() < deadline;) {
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

// A store of three members: the member in use is killed under ParkingCheck load and restarted,
// then the one the gateway moved to hangs (SIGSTOP) for a while. Partners notice nothing: every
// check is priced through discovery, the mirror neither goes offline nor reloads, a session changed
// after the loss reaches it, and the gateway's own service record stays.
TEST(StoreOutageTest, ClusterLosesTheMemberInUseUnnoticed) {
  auto started = Stack::Start(Backend::kEtcdCluster);
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  uint16_t port = testing::FreePort();
  Process p(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  ASSERT_TRUE(WaitForCount(p, "prefix data was loaded", 4, std::chrono::seconds(15))) << p.output();
  const auto before = Check(port);
  ASSERT_TRUE(before);
  const size_t loaded_at = p.size();

  // Checks from two partners' connections, one after another, until told to stop.
  std::mutex mu;
  std::vector<Clock::duration> waits;
  std::vector<std::string> failures;
  testsupport::LoadThreads partners;
  for (int i = 0; i < 2; ++i) {
    partners.Start([&] {
      while (partners.running()) {
        const auto start = Clock::now();
        auto check = PostXml(port, "/ParkingCheck", ParkingCheckXml(kPartnerID, kCard));
        const auto cost = check ? Element(check->body, "Cost") : std::nullopt;
        std::lock_guard lock(mu);
        waits.push_back(Clock::now() - start);
        if (!check || check->status != 200 || cost != std::to_string(kCost)) {
          failures.push_back(check ? check->body : "no answer");
        }
      }
    });
  }
  // The gateway's record, read through the stack's own client of the cluster.
  size_t record_missing = 0;
  auto watch_record = [&](std::chrono::seconds span) {
    for (auto until = Clock::now() + span; Clock::now() < until;) {
      if (!stack.store().GetService(base::Context::Background(), kServiceID)) ++record_missing;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };

  // Every client dials the members in the order listed, so the first one is in use.
  watch_record(std::chrono::seconds(1));
  stack.etcdMember(0).Kill();
  ASSERT_TRUE(p.WaitForOutputFrom(loaded_at,
                                  "etcd member " + stack.etcdMember(0).endpoint() + " is lost",
                                  std::chrono::seconds(10)))
      << p.output().substr(loaded_at);
  watch_record(std::chrono::seconds(2));

  // A payment the stand service wrote after the loss reaches the mirror.
  const std::string session_key = std::string("/store/sessions/") + kSessionID;
  base::Result<std::string> session = stack.Get(session_key);
  ASSERT_TRUE(session) << session.error().text();
  std::string changed = *session;
  const std::string payments = R"("payments":[)";
  changed.insert(changed.find(payments) + payments.size(), R"({"uin":"P-after","amount":20},)");
  ASSERT_FALSE(stack.Put(session_key, changed));
  bool seen = false;
  for (auto until = Clock::now() + std::chrono::seconds(10); !seen && Clock::now() < until;) {
    auto now = Check(port);
    ASSERT_TRUE(now);
    seen = now->amount_sum == std::to_string(kPaidBefore + 20);
  }
  EXPECT_TRUE(seen) << "the change after the loss did not reach the mirror";

  // The killed member is back, and the one the gateway moved to, the next one listed, hangs
  // with its connections open.
  ASSERT_FALSE(stack.etcdMember(0).Restart());
  stack.etcdMember(1).Pause();
  watch_record(std::chrono::seconds(6));
  stack.etcdMember(1).Resume();
  watch_record(std::chrono::seconds(2));
  partners.Stop();

  EXPECT_TRUE(failures.empty()) << failures.size() << " checks failed, first: " << failures[0]
                                << "\n"
                                << p.output().substr(loaded_at);
  EXPECT_EQ(record_missing, 0u);
  std::sort(waits.begin(), waits.end());
  std::cout << "  " << waits.size() << " checks, p99 "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() * 99 / 100])
                   .count()
            << " ms, longest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waits.back()).count()
            << " ms\n";
  const std::string after = p.output().substr(loaded_at);
  for (const char* line :
       {"service is in OFFLINE mode", "receive dis\u0441onnect message", "call stop watching",
        "create new cache data of prefix", "prefix data was cleared", "no etcd member answers"}) {
    EXPECT_EQ(after.find(line), std::string::npos) << line;
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace tolldesk::e2e
