/*
 * Feeds JSON texts to DecodeJson and checks the request structs it fills or the error it returns.
 * Good documents cover key matching, number limits and time formats; bad ones must each produce an
 * error. The fixture fixes the local zone at UTC+3, which gives times without an offset a known
 * instant.
 */
#include <string>

#include <gtest/gtest.h>

#include "services/api/controller/partner_xml/json.h"
#include "services/api/local_zone.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

class JsonRequestTest : public testing::LocalZoneTest {};

TEST_F(JsonRequestTest, KeysAreFieldNamesInAnyCase) {
  // The keys vary in letter case, and the unknown key holds an array to show that a whole unneeded
  // value is skipped.
  ParkingCheckRequest check;
  base::Error err = DecodeJson(
      R"({"operation":"ParkingCheck","RECORDVERSION":2,"PartnerID":"bank1","cardUid":"abc",)"
      R"("CarNo":"A1","SessionId":"s","unknown":[1,2]})",
      check);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(check.operation, "ParkingCheck");
  EXPECT_EQ(check.record_version, 2);
  EXPECT_EQ(check.partner_id, "bank1");
  EXPECT_EQ(check.card_uid, "abc");
  EXPECT_EQ(check.car_no, "A1");
  EXPECT_EQ(check.session_id, "s");

  ParkInfoPayRequest pay;
  err = DecodeJson(
      R"({"Operation":"ParkInfoPay","TermID":"T1","CardID":"0042","RequestTime":"2024-03-01 10:15:00",)"
      R"("Payments":[{"UIN":"P1","Amount":4294967295,"DateTime":"2024-03-01T07:15:00Z","Type":"full",)"
      R"("PaymentType":"TopUpCard"}],"Additions":[{"UIN":"A1","Type":1,"Amount":-5,"Optional":true}]})",
      pay);
  ASSERT_FALSE(err) << err.text();
  // RequestTime has no offset, so 10:15 local is 07:15 UTC, the same instant as the payment's time
  // ending in Z.
  const base::Time instant = base::Time::Date(2024, 3, 1, 7, 15, 0, 0, 0);
  EXPECT_EQ(pay.request_time, instant);
  ASSERT_EQ(pay.payments.size(), 1u);
  EXPECT_EQ(pay.payments[0].uin, "P1");
  // The largest unsigned 32-bit value still fits; one more is among the failures below.
  EXPECT_EQ(pay.payments[0].amount, 4294967295u);
  EXPECT_EQ(pay.payments[0].date_time, instant);
  EXPECT_EQ(pay.payments[0].type, "full");
  EXPECT_EQ(pay.payments[0].payment_type, "TopUpCard");
  ASSERT_EQ(pay.additions.size(), 1u);
  EXPECT_EQ(pay.additions[0].type, domain::session::AdditionType::kEvacuation);
  EXPECT_EQ(pay.additions[0].amount, -5);
  EXPECT_TRUE(pay.additions[0].optional);
}

TEST_F(JsonRequestTest, Failures) {
  // Covers numbers out of range, a quoted number, unreadable times, a root that is no object, text
  // after the object, and a byte 0xC3 without its continuation byte.
  for (const std::string doc : {
           R"({"Payments":[{"Amount":-5}]})",
           R"({"Payments":[{"Amount":4294967296}]})",
           R"({"RecordVersion":"2"})",
           R"({"Payments":[{"DateTime":"01.03.2024 10:15"}]})",
           R"({"RequestTime":""})",
           R"([1,2])",
           R"({"CardID":"1"} trailing)",
           "{\"CardID\":\"\xC3\x28\"}",
       }) {
    SCOPED_TRACE(doc);
    ParkInfoPayRequest r;
    EXPECT_TRUE(DecodeJson(doc, r));
  }
  // Nesting this deep must come back as an error, not exhaust the stack.
  std::string deep(100000, '[');
  ParkInfoPayRequest r;
  EXPECT_TRUE(DecodeJson(deep, r));
  // The value alone fills the limit and the 13 bytes around it exceed it. The text is checked so
  // that no other error can pass for this one.
  std::string huge = "{\"CardID\":\"" + std::string(kMaxDocumentBytes, '1') + "\"}";
  EXPECT_NE(DecodeJson(huge, r).text().find("exceeds the limit"), std::string::npos);
}

}  // namespace
}  // namespace tolldesk::api::controller::partner_xml
