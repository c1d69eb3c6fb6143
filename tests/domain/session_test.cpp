/*
 * Pins down the JSON form of sessions with their payments, additions and zone events, and the
 * rules that work on those records. The sample builders feed one fully nested session whose
 * encoded text is compared byte for byte and then decoded again, so key order, omitted zero values
 * and zone offsets all count. Further tests give the decoder odd, oversized and malformed input,
 * and walk times across both ends of the encodable years. The remaining ones cover code names, the
 * split between user and service payments, stamping of zone events and the filtering of retried
 * additions. The tests share just constants and builders, so they can run in any order.
 */
#include "domain/session/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/json.h"

namespace tolldesk::domain::session {
namespace {

// Zone offsets are given in seconds east of UTC, so this is 10800 and prints as +03:00.
constexpr int kMsk = 3 * 3600;

// Sets a non-zero value in each field, because zero ones other than the amount and times would be
// dropped from the JSON and go untested. The two dates differ on purpose: one carries the +03:00
// offset, the other is UTC with 500000000 nanoseconds, which must print as 10:00:01.5Z with
// trailing zeros cut.
Payment SamplePayment() {
  Payment p;
  p.session = "S1";
  p.type = PaymentType::kExternal;
  p.method = PaymentMethod::kCreditCard;
  p.full = true;
  p.uin = "U1";
  p.external_uin = "E1";
  p.card = "0042";
  p.rrn = "R1";
  p.auth_code = "A1";
  p.amount = 150;
  p.date = base::Time::Date(2024, 3, 1, 10, 0, 0, 0, kMsk);
  p.date_receiving = base::Time::Date(2024, 3, 1, 10, 0, 1, 500000000, 0);
  p.device = 7;
  p.terminal = "T1";
  p.terminal_session = "TS1";
  return p;
}

// The negative amount shows that additions are signed, unlike payments. The quotes inside
// service_data force escaping in the output, and the two dates left unset must still appear as
// year 1.
Addition SampleAddition() {
  Addition a;
  a.session = "S1";
  a.uin = "AU1";
  a.type = AdditionType::kLostCard;
  a.name = "lost";
  a.description = "card lost";
  a.terminal = "T1";
  a.terminal_session = "TS1";
  a.amount = -20;
  a.full = true;
  a.expired_at = base::Time::Date(2024, 3, 2, 0, 0, 0, 0, kMsk);
  a.optional = true;
  a.service_data = "{\"x\":1}";
  return a;
}

// Leaves stop and anticipated_stop_time unset so that the expected text also covers zero times
// next to real ones. The nested records carry the same session id, S1, as the session itself.
Session SampleSession() {
  Session s;
  s.id = "S1";
  s.type = Type::kAbonement;
  s.status = Status::kActive;
  s.client = client::ClientID{42};
  s.card = Card{"0042", "UID1", "S1", "std-card"};
  s.start = base::Time::Date(2024, 3, 1, 9, 30, 0, 0, kMsk);
  s.tariff_selector = 3;
  s.payments = {SamplePayment()};
  s.additions = {SampleAddition()};
  ZoneEvent z;
  z.type = ZoneEventType::kExitTariffZone;
  z.message = "out";
  z.time = base::Time::Date(2024, 3, 1, 9, 45, 0, 0, kMsk);
  z.device = 4;
  z.zone = "A";
  z.virtual_zone = "V";
  s.zones = {z};
  return s;
}

// Adjacent raw literals join into one line without spaces. Since the comparison is textual, moving
// a key or adding whitespace here fails the test. Codes are written as numbers, for example
// kExternal as 3 and kLostCard as 4.
constexpr std::string_view kSampleJson =
    R"({"id":"S1","type":1,"status":1,"client":42,)"
    R"("card":{"id":"0042","uid":"UID1","session_id":"S1","specification":"std-card"},)"
    R"("start":"2024-03-01T09:30:00+03:00","stop":"0001-01-01T00:00:00Z",)"
    R"("anticipated_stop_time":"0001-01-01T00:00:00Z","tariff_selector":3,)"
    R"("payments":[{"session":"S1","type":3,"method":2,"full":true,"uin":"U1","external_uin":"E1",)"
    R"("card":"0042","rrn":"R1","auth_code":"A1","amount":150,"date":"2024-03-01T10:00:00+03:00",)"
    R"("date_receiving":"2024-03-01T10:00:01.5Z","device":7,"terminal":"T1","terminal_session":"TS1"}],)"
    R"("additions":[{"session":"S1","uin":"AU1","type":4,"name":"lost","description":"card lost",)"
    R"("terminal":"T1","terminal_session":"TS1","amount":-20,"full":true,)"
    R"("expired_at":"2024-03-02T00:00:00+03:00","date":"0001-01-01T00:00:00Z",)"
    R"("date_receiving":"0001-01-01T00:00:00Z","optional":true,"service_data":"{\"x\":1}"}],)"
    R"("zones":[{"type":1,"message":"out","time":"2024-03-01T09:45:00+03:00","device":4,"zone":"A",)"
    R"("virtual_zone":"V"}]})";

TEST(SessionJsonTest, WritesEveryKeyInOrderAndReadsItBack) {
  Session session = SampleSession();
  EXPECT_EQ(ToJson(session), kSampleJson);
  EXPECT_EQ(session.String(), kSampleJson);

  // Decoding is asserted before the dereference below, so a failure reports the decoder's message
  // instead of reading a missing value.
  base::Result<Session> read = Decode<Session>(kSampleJson);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, session);
  // Offsets survive the trip, not only the instants.
  EXPECT_EQ(ToJson(*read), kSampleJson);
}

TEST(SessionJsonTest, ZeroRecordsKeepTimesAndNestedRecordsOnly) {
  // Empty strings, zero numbers and empty lists lose their keys, while the card object and the
  // three times are written even when nothing is set.
  EXPECT_EQ(ToJson(Session{}), R"({"card":{"id":"","uid":"","session_id":"","specification":""},)"
                               R"("start":"0001-01-01T00:00:00Z","stop":"0001-01-01T00:00:00Z",)"
                               R"("anticipated_stop_time":"0001-01-01T00:00:00Z"})");
  // A payment of nothing still says so; an addition of nothing has no amount.
  EXPECT_EQ(
      ToJson(Payment{}),
      R"({"amount":0,"date":"0001-01-01T00:00:00Z","date_receiving":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJson(Addition{}),
            R"({"expired_at":"0001-01-01T00:00:00Z","date":"0001-01-01T00:00:00Z",)"
            R"("date_receiving":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJson(ZoneEvent{}), R"({"time":"0001-01-01T00:00:00Z"})");
}

TEST(SessionJsonTest, ReadsKeysRegardlessOfCaseIgnoresUnknownOnesAndKeepsMissingOnesZero) {
  // The client number is 2^64 - 1, which a detour through a double would round up to 2^64, so it
  // proves that integers are read exactly. The unknown key holds a nested object with an array,
  // which has to be skipped whole for the Payments key after it to be found.
  base::Result<Session> read = Decode<Session>(
      R"({"ID":"S9","Status":2,"CLIENT":18446744073709551615,"Card":{"Session_ID":"S9"},)"
      R"("Start":"2024-01-01T00:00:00.123456789-07:00","new_field":{"a":[1,"b"]},)"
      R"("Payments":[{"UIN":"P1","Amount":5}]})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, "S9");
  EXPECT_EQ(read->status, Status::kNotActive);
  EXPECT_EQ(read->client.value, 18446744073709551615u);
  EXPECT_EQ(read->card.session, "S9");
  // Checks all nine fractional digits and the negative offset; comparing instants alone would miss
  // a lost offset.
  EXPECT_EQ(read->start.FormatRFC3339Nano(), "2024-01-01T00:00:00.123456789-07:00");
  EXPECT_TRUE(read->stop.IsZero());
  ASSERT_EQ(read->payments.size(), 1u);
  EXPECT_EQ(read->payments[0].uin, "P1");
  EXPECT_EQ(read->payments[0].amount, 5u);
  EXPECT_TRUE(read->additions.empty());
  EXPECT_NE(ToJson(*read).find(R"("stop":"0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(SessionJsonTest, RejectsWrongTypesAndNumbersOutOfRange) {
  // Each text breaks one rule. 4294967296 is 2^32, one past the largest 32-bit unsigned amount of
  // a payment, and 9223372036854775808 is 2^63, one past the largest signed 64-bit amount of an
  // addition. The last text lacks its closing brace. Strings are not converted to numbers, nor
  // numbers to booleans.
  for (std::string_view bad : {
           R"({"id":5})",
           R"({"type":"1"})",
           R"({"client":-1})",
           R"({"client":"42"})",
           R"({"tariff_selector":1.5})",
           R"({"card":"0042"})",
           R"({"start":"yesterday"})",
           R"({"payments":{}})",
           R"({"payments":[{"amount":4294967296}]})",
           R"({"payments":[{"amount":-1}]})",
           R"({"payments":[{"full":1}]})",
           R"({"additions":[{"amount":9223372036854775808}]})",
           R"({"zones":[{"device":"4"}]})",
           R"({"id":"S1")",
       }) {
    EXPECT_FALSE(Decode<Session>(bad)) << bad;
  }
}

TEST(EnumerationTest, NamesOfListedAndUnlistedCodes) {
  EXPECT_EQ(String(Type::kVirtual), "VIRTUAL");
  // A code without a name falls back to its decimal digits, negative ones included, so an
  // unexpected value stays readable.
  EXPECT_EQ(String(Type{6}), "6");
  EXPECT_EQ(String(Status::kClosedForcibly), "CLOSED_FORCIBLY");
  EXPECT_EQ(String(Status{7}), "7");
  EXPECT_EQ(String(PaymentType::kParknow), "PARKNOW");
  EXPECT_EQ(String(PaymentMethod::kTopupAccount), "TOPUP_ACCOUNT");
  EXPECT_EQ(String(PaymentMethod::kCashIncassing), "CASH_INCASSING");
  EXPECT_EQ(String(PaymentMethod{-1}), "-1");
  // Names of additions separate words with spaces, while those of the other enumerations use
  // underscores.
  EXPECT_EQ(String(AdditionType::kBrokenBarrier), "BROKEN BARRIER");
  EXPECT_EQ(String(AdditionType::kAbonementChange), "ABONEMENT CHANGE");
  EXPECT_EQ(String(ZoneEventType::kEntryTariffZone), "ENTRY_TARIFF_ZONE");
  EXPECT_EQ(String(ZoneEventType{2}), "2");
}

TEST(PaymentTest, UserAndServicePaymentsByMethod) {
  // The range runs past both edges of the user methods: -1 and 5 must already be service payments,
  // 0 and 4 still user ones. Both predicates are checked for each value, so exactly one holds for
  // it.
  for (int64_t method = -1; method <= 100; ++method) {
    Payment p;
    p.method = PaymentMethod{method};
    bool user = method >= 0 && method <= 4;
    EXPECT_EQ(p.IsUserPayment(), user) << method;
    EXPECT_EQ(p.IsServicePayment(), !user) << method;
  }
}

TEST(SessionTest, AddZoneEventStampsTheCallTimeAndNamesEmptyMessages) {
  Session session;
  ZoneEvent exit;
  exit.type = ZoneEventType::kExitTariffZone;
  // A time far in the past, which AddZoneEvent has to overwrite; if it were kept, the lower bound
  // checked at the end would fail.
  exit.time = base::Time::Date(2001, 1, 1, 0, 0, 0, 0, 0);
  ZoneEvent odd;
  odd.type = ZoneEventType{9};
  ZoneEvent named;
  named.message = "gate 3";

  // The two clock readings bracket the calls. The checks below are phrased as not before and not
  // after, so a stamp equal to either reading passes when the clock does not advance in between.
  base::Time before = base::Time::Now();
  session.AddZoneEvent(exit);
  session.AddZoneEvent(odd);
  session.AddZoneEvent(named);
  base::Time after = base::Time::Now();

  ASSERT_EQ(session.zones.size(), 3u);
  EXPECT_EQ(session.zones[0].message, "EXIT_TARIFF_ZONE");
  EXPECT_EQ(session.zones[1].message, "9");
  EXPECT_EQ(session.zones[2].message, "gate 3");
  for (const ZoneEvent& z : session.zones) {
    EXPECT_FALSE(z.time.Before(before));
    EXPECT_FALSE(z.time.After(after));
  }
}

// Whatever the encoder agrees to write, the reader takes back as it was; the rest it refuses.
TEST(SessionJsonTest, EveryTimeTheEncoderAcceptsReadsBackAndTheRestIsRefused) {
  // The flag states the expected outcome for both the encodability check and the decoder, which
  // must agree.
  struct Case {
    base::Time time;
    bool encodable;
  };
  // The year limits apply to the local date, not the instant. The last nanosecond of 9999 in UTC
  // stays in 9999 when shifted west by 14 hours, but a shift of 60 seconds east is enough to leave
  // it.
  const base::Time last = base::Time::Date(9999, 12, 31, 23, 59, 59, 999999999, 0);
  const base::Time first = base::Time::Date(0, 1, 1, 0, 0, 0, 0, 0);
  const std::vector<Case> cases = {
      {last, true},
      {last.In(-14 * 3600), true},
      {last.In(60), false},  // the zone carries it into year 10000
      {last.In(14 * 3600), false},
      {first, true},
      {first.In(30 * 60), true},
      {first.In(-1), false},  // year -1
      {base::Time::Date(2024, 2, 29, 12, 0, 0, 1, 3 * 3600), true},
      {base::Time(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.FormatRFC3339Nano());
    Payment payment;
    payment.uin = "P1";
    payment.date = c.time;
    Addition addition;
    addition.uin = "A1";
    addition.expired_at = c.time;
    // CheckEncodable yields an error when something is wrong, so the negation is true for an
    // encodable record.
    EXPECT_EQ(!CheckEncodable(payment), c.encodable);
    EXPECT_EQ(!CheckEncodable(addition), c.encodable);
    // Times that fail the check are passed to ToJson as well: it still produces text, and the
    // decoder has to refuse that text.
    base::Result<Payment> payment_back = Decode<Payment>(ToJson(payment));
    base::Result<Addition> addition_back = Decode<Addition>(ToJson(addition));
    EXPECT_EQ(payment_back.has_value(), c.encodable);
    EXPECT_EQ(addition_back.has_value(), c.encodable);
    // The results are tested again because a failed expectation does not stop the loop, and
    // dereferencing an empty result must be avoided.
    if (c.encodable && payment_back && addition_back) {
      EXPECT_EQ(*payment_back, payment);
      EXPECT_EQ(payment_back->date.OffsetSeconds(), c.time.OffsetSeconds());
      EXPECT_EQ(*addition_back, addition);
    }
  }
  Payment far;
  far.uin = "R1";
  // Nine hours past 23:59:59.999999999 gives 08:59:59.999999999 on the first day of year 10000.
  // The message names the payment by its UIN.
  far.date = last.In(9 * 3600);
  EXPECT_EQ(CheckEncodable(far).text(),
            R"(payment "R1" time 10000-01-01T08:59:59.999999999+09:00: year outside of range )"
            "[0,9999]");
}

// A retried report carries its additions again: those with a UIN that is known with the same
// type and amount are left out, another type or amount is refused, and those without a UIN are
// always new.
TEST(RetryTest, AdditionsWithAKnownUinAreLeftOutOrRefused) {
  auto add = [](std::string uin, AdditionType type, int64_t amount) {
    Addition a;
    a.uin = std::move(uin);
    a.type = type;
    a.amount = amount;
    return a;
  };
  // The second known addition has no UIN and equals one in the new report, which shows that equal
  // contents alone do not make a retry.
  const std::vector<Addition> known = {add("A1", AdditionType::kLostCard, 30),
                                       add("", AdditionType::kCustom, 5)};
  // The first addition matches A1 in UIN, type and amount and drops out; the other two remain in
  // their original order.
  base::Result<std::vector<Addition>> fresh = WithoutRetries(
      std::vector<Addition>{add("A1", AdditionType::kLostCard, 30),
                            add("A2", AdditionType::kCustom, 7), add("", AdditionType::kCustom, 5)},
      known);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, (std::vector<Addition>{add("A2", AdditionType::kCustom, 7),
                                           add("", AdditionType::kCustom, 5)}));

  // One variant changes the amount from 30 to 31, the other just the type, so each difference is
  // shown to be enough for a refusal.
  for (const Addition& changed :
       {add("A1", AdditionType::kLostCard, 31), add("A1", AdditionType::kEvacuation, 30)}) {
    base::Result<std::vector<Addition>> refused =
        WithoutRetries(std::vector<Addition>{changed}, known);
    ASSERT_FALSE(refused);
    // Compares the beginning alone, which quotes the known type and amount and is the same for
    // both variants; the rest depends on the new values.
    EXPECT_TRUE(refused.error().text().starts_with(
        R"(addition UIN "A1" was already reported with type LOST CARD and amount 30, not type )"))
        << refused.error().text();
  }
}

}  // namespace
}  // namespace tolldesk::domain::session
