/*
 * Covers the JSON of the publicator's data record and the one-line text of a billing charge. The
 * record is written, compared with a literal and decoded again, then decoded from differently
 * cased keys and from bad input. The charge is checked once filled in and once empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/billing/billing.h"
#include "domain/json.h"
#include "domain/publicator/publicator.h"

namespace tolldesk::domain {
namespace {

TEST(DataJsonTest, AlwaysWritesAllKeysWithNullForEmptyLists) {
  publicator::Data data;
  data.id = "S1";
  session::Payment payment;
  payment.uin = "P1";
  data.payments = {payment};
  // "Additions" is null because the list is empty, and the payment keeps its zero amount and zero
  // times while its other unset fields are dropped.
  const std::string json =
      R"({"ID":"S1","Payments":[{"uin":"P1","amount":0,"date":"0001-01-01T00:00:00Z",)"
      R"("date_receiving":"0001-01-01T00:00:00Z"}],"Additions":null})";
  EXPECT_EQ(publicator::ToJson(data), json);
  EXPECT_EQ(data.String(), json);
  EXPECT_EQ(publicator::ToJson(publicator::Data{}),
            R"({"ID":"","Payments":null,"Additions":null})");

  base::Result<publicator::Data> read = Decode<publicator::Data>(json);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, data);

  // Keys match in any letter case, and null reads as an empty list, so what the writer emits for
  // no items comes back as no items.
  base::Result<publicator::Data> lower =
      Decode<publicator::Data>(R"({"id":"S2","payments":null,"additions":[{"uin":"A1"}]})");
  ASSERT_TRUE(lower) << lower.error().text();
  EXPECT_EQ(lower->id, "S2");
  EXPECT_TRUE(lower->payments.empty());
  ASSERT_EQ(lower->additions.size(), 1u);
  EXPECT_EQ(lower->additions[0].uin, "A1");

  EXPECT_FALSE(Decode<publicator::Data>("not json"));
  EXPECT_FALSE(Decode<publicator::Data>(R"({"Payments":[{"amount":"1"}]})"));
}

TEST(ChargeTest, StringWritesTheTimeInWholeSecondsAndItsOwnOffset) {
  billing::Charge charge;
  charge.amount = -5;
  charge.amount_text = "five";
  charge.cost = 100;
  charge.paid = 105;
  charge.additions = 0;
  charge.calculation = "c";
  // The 999 milliseconds are cut off, not rounded: the text still says 10:00:00, with the time's
  // own +03:00 offset.
  charge.anticipated_stop_time = base::Time::Date(2024, 3, 1, 10, 0, 0, 999000000, 3 * 3600);
  EXPECT_EQ(charge.String(),
            "Amount[-5] AmountText[five] Cost[100] Paid[105] Additions[0] Calculations[c] "
            "AnticipatedStopTime[2024-03-01T10:00:00+03:00]");
  EXPECT_EQ(billing::Charge{}.String(),
            "Amount[0] AmountText[] Cost[0] Paid[0] Additions[0] Calculations[] "
            "AnticipatedStopTime[0001-01-01T00:00:00Z]");
}

}  // namespace
}  // namespace tolldesk::domain
