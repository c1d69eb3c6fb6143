// The partner tool's parts that need no server: the requests it builds, read back with the
// gateway's own decoder; its judgement of answers, starting from answers the gateway's own
// encoder writes; its latency percentiles and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "services/api/controller/partner_xml/messages.h"
#include "tools/partner/answer.h"
#include "tools/partner/latency.h"
#include "tools/partner/options.h"
#include "tools/partner/request.h"

namespace tolldesk::tools::partner {
namespace {

namespace partner_xml = api::controller::partner_xml;

// A pay command line with two payments and one addition. The first payment carries the optional
// third part "full" and the second leaves it out, so one request covers both forms. The parts of a
// payment are amount, kind and "full"; those of an addition are amount, type number and name.
Options PayOptions() {
  base::Result<Options> o =
      ParseOptions({"pay", "-card", "0042", "-partner", "bank-1", "-terminal", "T-9", "-session",
                    "ext-7", "-uin", "run1", "-payment", "200:Parking_PayCard:full", "-payment",
                    "50:Parking_Cash", "-addition", "30:4:lost card"});
  // An EXPECT, because gtest's ASSERT macros only compile in functions that return void, and this
  // one returns the options.
  EXPECT_TRUE(o) << o.error().text();
  return *o;
}

TEST(PartnerRequestTest, BuiltRequestsAreWhatTheGatewayReads) {
  const base::Time now = base::Time::Date(2024, 5, 1, 10, 0, 0, 0, 3 * 3600);
  // The 3 is the request's number. It is sent as such and also goes into the identifiers: prefix
  // "run1", request 3 and first payment give "run1-3-p1". Requests that share a prefix therefore
  // differ in their identifiers as long as their numbers differ.
  const Request pay = BuildRequest(PayOptions(), 3, now);
  EXPECT_EQ(pay.path, "/ParkInfoPay");
  EXPECT_EQ(pay.partner_id, "bank-1");
  partner_xml::ParkInfoPayRequest read;
  // Decode returns an error that is false on success, hence ASSERT_FALSE. The body is printed on
  // failure, since the fields below mean nothing if it could not be read.
  ASSERT_FALSE(partner_xml::Decode(pay.body, read)) << pay.body;
  EXPECT_EQ(read.operation, "ParkInfoPay");
  EXPECT_EQ(read.record_version, 2);
  EXPECT_EQ(read.num_request, 3);
  EXPECT_EQ(read.partner_id, "bank-1");
  EXPECT_EQ(read.card_id, "0042");
  EXPECT_EQ(read.session_id, "ext-7");
  EXPECT_EQ(read.term_id, "T-9");
  EXPECT_EQ(read.request_time, now);
  ASSERT_EQ(read.payments.size(), 2u);
  EXPECT_EQ(read.payments[0].uin, "run1-3-p1");
  EXPECT_EQ(read.payments[0].amount, 200u);
  EXPECT_EQ(read.payments[0].type, "full");
  EXPECT_EQ(read.payments[0].payment_type, "Parking_PayCard");
  EXPECT_EQ(read.payments[0].date_time, now);
  EXPECT_EQ(read.payments[1].uin, "run1-3-p2");
  // The second payment was given without ":full", so its type arrives empty instead of with some
  // word for a partial payment.
  EXPECT_EQ(read.payments[1].type, "");
  EXPECT_EQ(read.payments[1].payment_type, "Parking_Cash");
  ASSERT_EQ(read.additions.size(), 1u);
  EXPECT_EQ(read.additions[0].uin, "run1-3-a1");
  // The type travels as a number: the 4 in "30:4:lost card" is read back by the gateway's decoder
  // as kLostCard.
  EXPECT_EQ(read.additions[0].type, domain::session::AdditionType::kLostCard);
  EXPECT_EQ(read.additions[0].amount, 30);
  EXPECT_EQ(read.additions[0].name, "lost card");

  // Only the car number and the card's uid are given here, so the partner, session and terminal
  // checked below are the defaults of ParseOptions, while the card number, which has no default,
  // arrives empty.
  base::Result<Options> check_options = ParseOptions({"check", "-car", "A123BC", "-uid", "abc"});
  ASSERT_TRUE(check_options);
  const Request check = BuildRequest(*check_options, 1, now);
  EXPECT_EQ(check.path, "/ParkingCheck");
  partner_xml::ParkingCheckRequest read_check;
  ASSERT_FALSE(partner_xml::Decode(check.body, read_check)) << check.body;
  EXPECT_EQ(read_check.operation, "ParkingCheck");
  EXPECT_EQ(read_check.partner_id, "partner-1");
  EXPECT_EQ(read_check.card_id, "");
  EXPECT_EQ(read_check.card_uid, "abc");
  EXPECT_EQ(read_check.car_no, "A123BC");
  EXPECT_EQ(read_check.session_id, "partner-tool");
  EXPECT_EQ(read_check.term_id, "T-1");

  // A document from a file goes as it stands; its PartnerId is what the answer must repeat.
  const Request file = RequestFromDocument(Operation::kParkingCheck,
                                           "<Request><PartnerId> p </PartnerId></Request>");
  EXPECT_EQ(file.body, "<Request><PartnerId> p </PartnerId></Request>");
  // The blanks around the p must survive, because CheckAnswer compares this value with the
  // answer's PartnerId untrimmed.
  EXPECT_EQ(file.partner_id, " p ");
}

// Answers as the gateway writes them, with the XML declaration its HTTP layer adds.
std::string Declared(const std::string& document) {
  // The line break is a separate ordinary literal because a raw string would keep the backslash
  // and the n as two characters.
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n" +
         document;
}

// A successful answer whose figures agree, used both as it stands and as the base the malformed
// cases edit. Those cases search for literal fragments such as "<Cost>300</Cost>", so changing a
// value here means changing the fragments there as well.
std::string GoodCheck() {
  partner_xml::ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  r.result_code = 1;
  r.partner_id = "partner-1";
  r.card_id = "0042";
  r.session_id = "S-1";
  r.external_session_id = "partner-1:ext:T-1";
  r.start_time = "2024-05-01T09:00:00+03:00";
  // The sums fit together: payments of 100 and 50 make the AmountSum of 150, and a cost of 300
  // less 150 leaves a charge of 150. The addition of 10 below enters neither figure.
  r.cost = 300;
  r.amount_sum = 150;
  r.total_charge = 150;
  for (uint32_t amount : {100u, 50u}) {
    partner_xml::Payment p;
    p.uin = "P" + std::to_string(amount);
    p.amount = amount;
    p.date_time = base::Time::Date(2024, 5, 1, 9, 30, 0, 0, 3 * 3600);
    p.payment_type = "Parking_PayCard";
    r.payments.push_back(p);
  }
  // One addition is needed so that the "addition flag" case has an Optional element to spoil. The
  // field is not set here and is encoded as false.
  partner_xml::Addition a;
  a.uin = "A1";
  a.amount = 10;
  r.additions.push_back(a);
  r.can_extend = 1;
  r.can_stop = 1;
  // A fixed time with a +03:00 offset, not the current one, because the "local answer time" case
  // looks for exactly this text in AnswerTime.
  r.request_time = base::Time::Date(2024, 5, 1, 10, 0, 0, 0, 3 * 3600);
  r.answer_time = r.request_time;
  return Declared(partner_xml::Encode(r, true));
}

// The refusal of a check. The result code is left unset and reads as ResultCode 0, which
// CheckAnswer accepts only together with an ErrorInfo and an HTTP status that suits a refusal.
std::string RefusedCheck() {
  partner_xml::ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  r.partner_id = "partner-1";
  r.error_info = "client not found";
  r.answer_time = base::Time::Now().Round(std::chrono::seconds(1));
  r.request_time = r.answer_time;
  return Declared(partner_xml::Encode(r, false));
}

// AnticipatedStopTime is left unset and is still written, as 0001-01-01T00:00:00Z; the case "pay
// without stop time" removes that very text.
std::string GoodPay() {
  partner_xml::ParkInfoPayResponse r;
  r.operation = "ParkInfoPayResponse";
  r.record_version = 1;
  r.result_code = 1;
  r.partner_id = "partner-1";
  r.answer_time = base::Time::Now().Round(std::chrono::seconds(1));
  return Declared(partner_xml::Encode(r, true));
}

// Replaces the first occurrence only, so renaming an element takes one call for its opening tag
// and another for its closing tag. A fragment that is not found fails the test; otherwise a case
// would quietly check the unedited answer.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PartnerAnswerTest, WellFormedAnswersSucceedOrRefuse) {
  const Verdict good = CheckAnswer(
      Operation::kParkingCheck, {200, "application/xml; charset=utf-8", GoodCheck()}, "partner-1");
  EXPECT_EQ(good.outcome, Outcome::kSuccess) << ::testing::PrintToString(good.problems);
  // Looks a fact up by name in the verdict's list of pairs. A missing one yields "(none)", so the
  // comparison fails with a readable value.
  const auto fact = [&](const std::string& name) {
    for (const auto& [n, v] : good.facts) {
      if (n == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(fact("Cost"), "300");
  EXPECT_EQ(fact("TotalCharge"), "150");
  EXPECT_EQ(fact("Payments"), "2");
  EXPECT_EQ(fact("SessionId"), "S-1");

  const Verdict refused =
      CheckAnswer(Operation::kParkingCheck, {400, "application/xml", RefusedCheck()}, "partner-1");
  EXPECT_EQ(refused.outcome, Outcome::kRefused) << ::testing::PrintToString(refused.problems);
  EXPECT_EQ(refused.error_info, "client not found");

  // A request the gateway cannot decode is answered with a bare string element and status 422. It
  // has no PartnerId to compare, and its whole text becomes the error_info.
  const Verdict undecodable =
      CheckAnswer(Operation::kParkingCheck,
                  {422, "application/xml",
                   Declared("<string>code=400, message=Syntax error: line=1, error=x</string>")},
                  "");
  EXPECT_EQ(undecodable.outcome, Outcome::kRefused)
      << ::testing::PrintToString(undecodable.problems);
  EXPECT_EQ(undecodable.error_info, "code=400, message=Syntax error: line=1, error=x");

  EXPECT_EQ(CheckAnswer(Operation::kParkInfoPay, {200, "text/xml", GoodPay()}, "partner-1").outcome,
            Outcome::kSuccess);
  // The gateway repeats a PartnerId as it was sent, blanks and all.
  const std::string blank_partner = Replace(GoodPay(), "<PartnerId>partner-1", "<PartnerId>  ");
  EXPECT_EQ(CheckAnswer(Operation::kParkInfoPay, {200, "text/xml", blank_partner}, "  ").outcome,
            Outcome::kSuccess);
  // A payment report the gateway could not take is refused with status 200.
  const std::string pay_refused =
      Replace(Replace(GoodPay(), R"(ResultCode="1")", R"(ResultCode="0")"), "</PartnerId>",
              "</PartnerId>\n  <ErrorInfo>get client error: x</ErrorInfo>");
  // Status 200 is right for a refused payment report, whereas the same status on a refused
  // ParkingCheck is malformed, as the case "refused with 200" below shows. The judgement therefore
  // depends on the operation.
  const Verdict refused_pay =
      CheckAnswer(Operation::kParkInfoPay, {200, "application/xml", pay_refused}, "partner-1");
  EXPECT_EQ(refused_pay.outcome, Outcome::kRefused)
      << ::testing::PrintToString(refused_pay.problems);
  EXPECT_EQ(refused_pay.error_info, "get client error: x");
}

TEST(PartnerAnswerTest, WhatAPartnersReaderTripsOverIsMalformed) {
  struct Case {
    std::string name;
    Operation operation;
    Answer answer;
    std::string problem;  // a part of one of the problems named
  };
  const std::string check = GoodCheck();
  const std::string refused = RefusedCheck();
  const std::string pay = GoodPay();
  // Fixes the Content-Type to one that is accepted, so that only the status or the body can be at
  // fault. The "plain text" case builds its Answer itself for that reason.
  const auto xml = [](int status, std::string body) {
    return Answer{status, "application/xml", std::move(body)};
  };
  const Operation kCheck = Operation::kParkingCheck;
  // Each case departs from an acceptable answer in one respect. The limits are tight: 4294967296
  // is one more than the largest unsigned 32-bit number, and an AmountSum of 149 is one short of
  // 100 + 50.
  const std::vector<Case> cases = {
      {"not XML", kCheck, xml(200, "<Response>"), "not XML"},
      {"plain text", kCheck, {200, "text/plain", check}, "Content-Type \"text/plain\" is not XML"},
      {"server error", kCheck, xml(500, check), "HTTP status 500"},
      {"other root", kCheck,
       xml(200, Replace(Replace(check, "<Response ", "<Answer "), "</Response>", "</Answer>")),
       "root element \"Answer\""},
      {"other operation", kCheck,
       xml(200, Replace(check, "ParkingCheckResponse", "ParkInfoPayResponse")),
       "attribute \"Operation\" is \"ParkInfoPayResponse\""},
      {"no result code", kCheck, xml(200, Replace(check, R"(ResultCode="1")", "")),
       "attribute \"ResultCode\" is missing"},
      {"result code 2", kCheck, xml(200, Replace(check, R"(ResultCode="1")", R"(ResultCode="2")")),
       "neither"},
      {"cost missing", kCheck, xml(200, Replace(check, "<Cost>300</Cost>", "")),
       "element \"Cost\" is missing"},
      {"negative cost", kCheck, xml(200, Replace(check, "<Cost>300</Cost>", "<Cost>-1</Cost>")),
       "not an unsigned 32-bit number"},
      {"cost too large", kCheck,
       xml(200, Replace(check, "<Cost>300</Cost>", "<Cost>4294967296</Cost>")),
       "not an unsigned 32-bit number"},
      {"cost twice", kCheck,
       xml(200, Replace(check, "<Cost>300</Cost>", "<Cost>300</Cost><Cost>300</Cost>")),
       "element \"Cost\" appears 2 times"},
      {"local answer time", kCheck,
       xml(200, Replace(check, "<AnswerTime>2024-05-01T10:00:00+03:00",
                        "<AnswerTime>2024-05-01 10:00:00")),
       "element \"AnswerTime\": \"2024-05-01 10:00:00\" is not an RFC 3339 time"},
      {"amount sum", kCheck, xml(200, Replace(check, "<AmountSum>150", "<AmountSum>149")),
       "AmountSum 149 is not the sum of the listed payments, 150"},
      {"payment amount", kCheck, xml(200, Replace(check, "<Amount>100</Amount>", "")),
       "Payment 1: element \"Amount\" is missing"},
      {"addition flag", kCheck, xml(200, Replace(check, "<Optional>false", "<Optional>no")),
       "Addition 1: element \"Optional\": \"no\" is not true or false"},
      {"partner", kCheck, xml(200, Replace(check, "<PartnerId>partner-1", "<PartnerId>partner-2")),
       "PartnerId \"partner-2\" does not repeat the request's \"partner-1\""},
      {"success with 400", kCheck, xml(400, check), "ResultCode 1 comes with HTTP status 400"},
      {"refused with 200", kCheck, xml(200, refused),
       "a refused ParkingCheck comes with HTTP status 200"},
      {"refused without a reason", kCheck,
       xml(400, Replace(refused, "<ErrorInfo>client not found</ErrorInfo>", "")),
       "ResultCode 0 without an ErrorInfo"},
      {"undecodable with 200", kCheck, xml(200, "<string>code=400, message=x</string>"),
       "a decoding refusal comes with status 422, not 200"},
      {"pay without stop time", Operation::kParkInfoPay,
       xml(200,
           Replace(pay, "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>", "")),
       "element \"AnticipatedStopTime\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = CheckAnswer(c.operation, c.answer, "partner-1");
    EXPECT_EQ(v.outcome, Outcome::kMalformed);
    // One edit may give rise to several problems, so it is enough that one of them contains the
    // expected text; their order and number are left open.
    const bool named = std::any_of(v.problems.begin(), v.problems.end(), [&](const std::string& p) {
      return p.find(c.problem) != std::string::npos;
    });
    EXPECT_TRUE(named) << c.problem << " not in " << ::testing::PrintToString(v.problems);
  }
}

TEST(PartnerLatencyTest, PercentilesByNearestRank) {
  // With samples of 1 to 200 ms in steps of one, the value at a rank equals the rank. The nearest
  // rank is the share of the count rounded up: 50% of 200 is rank 100, 90% is 180 and 99% is 198.
  std::vector<base::Duration> samples;
  for (int ms = 1; ms <= 200; ++ms) samples.push_back(std::chrono::milliseconds(ms));
  // Shuffled because Summarize has to order the samples itself; the fixed seed keeps the order the
  // same in each run of one build.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
  const Latencies l = Summarize(samples);
  EXPECT_EQ(l.count, 200u);
  EXPECT_EQ(l.p50, std::chrono::milliseconds(100));
  EXPECT_EQ(l.p90, std::chrono::milliseconds(180));
  EXPECT_EQ(l.p99, std::chrono::milliseconds(198));
  EXPECT_EQ(l.max, std::chrono::milliseconds(200));

  // With a single sample both 0.5 and 0.99 round up to rank 1, so each percentile is that sample.
  // An empty list must be accepted too and gives a count of zero.
  const Latencies one = Summarize({std::chrono::milliseconds(7)});
  EXPECT_EQ(one.p50, std::chrono::milliseconds(7));
  EXPECT_EQ(one.p99, std::chrono::milliseconds(7));
  EXPECT_EQ(Summarize({}).count, 0u);
}

TEST(PartnerOptionsTest, MalformedCommandLinesAreRefusedWithTheReason) {
  // Each message is a part of the expected error text. Note that "-5" after -payment is taken as
  // its value and refused as such, not read as another flag, and that a timeout of "10" is refused
  // for want of a unit, while "2s" below is accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command given"},
      {{"refund"}, "unknown command \"refund\""},
      {{"check", "pay"}, "one command only"},
      {{"check", "-colour", "x"}, "flag provided but not defined: -colour"},
      {{"check", "-card"}, "flag needs an argument: -card"},
      {{"pay", "-payment", "-5"}, "invalid value \"-5\" for flag -payment"},
      {{"pay", "-payment", "4294967296"}, "for flag -payment"},
      {{"pay", "-payment", "5:Parking_Cash:yes"}, "the third part can only be full"},
      {{"pay", "-addition", "5:lost"}, "the type is not a number"},
      {{"check", "-payment", "5"}, "belong to pay"},
      {{"check", "-repeat", "0"}, "for flag -repeat"},
      {{"check", "-timeout", "10"}, "for flag -timeout"},
  };
  for (const auto& [args, message] : cases) {
    base::Result<Options> o = ParseOptions(args);
    ASSERT_FALSE(o) << ::testing::PrintToString(args);
    EXPECT_NE(o.error().text().find(message), std::string::npos) << o.error().text();
  }
  // Flags may stand before or after the command, with one dash or two, and with the value after
  // "=" or as the next argument.
  base::Result<Options> o =
      ParseOptions({"--repeat=10", "check", "--concurrency", "20", "-timeout=2s"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->repeat, 10);
  EXPECT_EQ(o->concurrency, 10);  // never more connections than requests
  EXPECT_EQ(o->timeout, std::chrono::seconds(2));
  // No -uin was given, yet there must be a prefix, since the identifiers of payments and additions
  // begin with it.
  EXPECT_FALSE(o->uin_prefix.empty());
}

}  // namespace
}  // namespace tolldesk::tools::partner
