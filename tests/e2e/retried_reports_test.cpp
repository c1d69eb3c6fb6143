// What a partner's unusual reports do to the money, against the built binary: a payment date
// that the gateway's zone carries past year 9999, a report sent again after a lost answer, and
// a session whose waiting record the outbox can no longer read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/database.h"
#include "e2e_util.h"
#include "process.h"
#include "services/publicator/repository/repository.h"
#include "stack.h"
#include "support/database/update.h"
#include "tools/run_tool.h"

namespace tolldesk::e2e {
namespace {

// The publication worker runs every 10 seconds; a delivery is waited for a little longer.
constexpr auto kDeliveryLimit = std::chrono::seconds(25);

std::string ConfigURL() { return std::string("storage://") + kConfigKey; }

// A report of one payment and one addition, both with UINs, paid at `date`.
std::string PayAndAddXml(const std::string& uin, const std::string& addition_uin,
                         const std::string& date) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<Request Operation="ParkInfoPay" RecordVersion="2"><PartnerId>{}</PartnerId>)"
      "<TermId>T-1</TermId><CardId>{}</CardId><SessionId>ext-1</SessionId>"
      "<Payments><Payment><Uin>{}</Uin><DateTime>{}</DateTime><Amount>20</Amount>"
      "<PaymentType>Parking_PayCard</PaymentType></Payment></Payments>"
      "<Additionals><Addition><Uin>{}</Uin><Type>4</Type><Name>lost</Name><Amount>30</Amount>"
      "<DateTime>{}</DateTime></Addition></Additionals></Request>",
      kPartnerID, kCard, uin, date, addition_uin, date);
}

size_t Count(const std::vector<std::string>& uins, const std::string& uin) {
  return static_cast<size_t>(std::count(uins.begin(), uins.end(), uin));
}

std::vector<std::string> DeliveredAdditions(fakes::FakeStandServer& stand) {
  std::vector<std::string> uins;
  for (const auto& request : stand.add_additions().Requests()) {
    for (const auto& addition : request.additions()) uins.push_back(addition.uin());
  }
  return uins;
}

// In a zone nine hours ahead of UTC. Before the gateway starts, the session's waiting record in
// its outbox is one that does not decode (as a record written with a far date was once).
TEST(RetriedReportsTest, FarDateRefusedRetryBookedOnceAndUnreadableRecordSetAside) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  const std::string unreadable = fmt::format(
      R"({{"ID":"{}","Payments":[{{"uin":"OLD","date":"10000-01-01T08:59:59+09:00"}}]}})",
      kSessionID);
  {
    auto db = database::Database::Open(stack.dir());
    ASSERT_TRUE(db) << db.error().text();
    auto bucket = (*db)->CreateBucketIfNotExists(publicator::repository::kBucket);
    ASSERT_TRUE(bucket);
    ASSERT_FALSE(UpdateAndWait(
        **db, [&](database::WriteTxn& txn) { return txn.Put(*bucket, kSessionID, unreadable); }));
  }

  ::setenv("TZ", "<+09>-9", 1);  // inherited by the gateway
  uint16_t port = testing::FreePort();
  Process gateway(stack.Args(ConfigURL(), port));
  ::unsetenv("TZ");
  ASSERT_TRUE(WaitUntilServing(gateway, port)) << gateway.output();

  auto far = PostXml(port, "/ParkInfoPay", PayAndAddXml("F1", "FA1", "9999-12-31T23:59:59Z"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 400) << far->body;
  EXPECT_NE(far->body.find(R"(ResultCode="0")"), std::string::npos) << far->body;
  EXPECT_NE(far->body.find("DateTime 10000-01-01T08:59:59+09:00 has a year outside 0000 to 9999"),
            std::string::npos)
      << far->body;

  // The partner lost its answer and sends the report again, unchanged.
  const std::string report = PayAndAddXml("R1", "RA1", "2024-05-01T10:00:00+03:00");
  for (int i = 0; i < 2; ++i) {
    auto pay = PostXml(port, "/ParkInfoPay", report);
    ASSERT_TRUE(pay);
    EXPECT_EQ(pay->status, 200);
    EXPECT_NE(pay->body.find(R"(ResultCode="1")"), std::string::npos) << pay->body;
  }
  // The record it could not read was set aside, whole, where support can read it.
  EXPECT_TRUE(gateway.WaitForOutput("set aside")) << gateway.output();
  testing::ToolRun shown =
      testing::RunTool(TOLLDESK_OUTBOX_BINARY, {"-dir", stack.dir(), "show", kSessionID, "--json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("10000-01-01T08:59:59+09:00"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"R1\""), std::string::npos) << shown.out;

  ASSERT_TRUE(WaitForPayment(stack.stand(), "R1", kDeliveryLimit)) << gateway.output();
  ASSERT_TRUE(stack.stand().add_additions().WaitForCalls(1, std::chrono::seconds(5)));
  EXPECT_EQ(Count(DeliveredPayments(stack.stand()), "R1"), 1u);
  EXPECT_EQ(Count(DeliveredAdditions(stack.stand()), "RA1"), 1u);
  EXPECT_EQ(Count(DeliveredPayments(stack.stand()), "F1"), 0u);

  // The stand service books them into the session; a retry after that is answered as before
  // and handed on no more.
  ASSERT_FALSE(stack.Put(std::string("/store/sessions/") + kSessionID,
                         fmt::format(R"({{"id":"{}","status":1,"client":42,"tariff_selector":1,)"
                                     R"("payments":[{{"uin":"R1","amount":20}}],)"
                                     R"("additions":[{{"uin":"RA1","type":4,"amount":30}}]}})",
                                     kSessionID)));
  bool mirrored = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(10);
       !mirrored && Clock::now() < deadline;) {
    auto check = PostXml(port, "/ParkingCheck", ParkingCheckXml(kPartnerID, kCard));
    mirrored = check && check->body.find("<Uin>R1</Uin>") != std::string::npos;
    if (!mirrored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(mirrored) << "the booked session never reached the mirror";
  auto again = PostXml(port, "/ParkInfoPay", report);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find(R"(ResultCode="1")"), std::string::npos) << again->body;
  EXPECT_TRUE(gateway.WaitForOutput("has booked everything reported already")) << gateway.output();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_EQ(Count(DeliveredPayments(stack.stand()), "R1"), 1u);
  EXPECT_EQ(Count(DeliveredAdditions(stack.stand()), "RA1"), 1u);
}

}  // namespace
}  // namespace tolldesk::e2e
