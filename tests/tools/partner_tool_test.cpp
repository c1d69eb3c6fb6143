// The partner tool's parts that need no gateway: the requests it builds, read back with the
// gateway's own decoder; its judgement of answers, starting from answers the gateway's own
// encoder writes; its latency percentiles and its command line; and the built tool over TLS
// against a small TLS server here, which records what reached it of the partner's identity.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "auth/basic.h"
#include "base/async.h"
#include "base/time.h"
#include "services/api/controller/partner_xml/messages.h"
#include "support/process/server_process.h"
#include "tools/partner/answer.h"
#include "tools/partner/latency.h"
#include "tools/partner/options.h"
#include "tools/partner/request.h"
#include "tools/run_tool.h"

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
      {{"check", "-cert", "c.pem"}, "-cert and -key go together"},
      {{"check", "-key", "c.key"}, "-cert and -key go together"},
      {{"check", "-user", "u", "-password", "p", "-password-file", "f"}, "not both"},
      {{"check", "-password", "p"}, "a password goes with -user"},
      {{"check", "-user", "bank:1", "-password", "p"}, "no colon or control character"},
  };
  for (const auto& [args, message] : cases) {
    base::Result<Options> o = ParseOptions(args);
    ASSERT_FALSE(o) << ::testing::PrintToString(args);
    EXPECT_NE(o.error().text().find(message), std::string::npos) << o.error().text();
  }
  base::Result<Options> o =
      ParseOptions({"--repeat=10", "check", "--concurrency", "20", "-timeout=2s"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->repeat, 10);
  EXPECT_EQ(o->concurrency, 10);  // never more connections than requests
  EXPECT_EQ(o->timeout, std::chrono::seconds(2));
  EXPECT_FALSE(o->uin_prefix.empty());
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A CA ("ca"), the gateway's certificate for 127.0.0.1 that it signed ("server"), a partner's
// client certificate it signed ("partner-1"), and a CA that signed neither ("other-ca"); each
// as NAME.pem and NAME.key in a temporary folder, made by the openssl command.
class Certificates {
 public:
  Certificates() {
    base::Result<std::string> dir = testsupport::MakeTempDir("partner-tls");
    if (!dir) {
      error_ = dir.error().text();
      return;
    }
    dir_ = *dir;
    const std::string script =
        "set -e; cd '" + dir_ +
        "'\n"
        "ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=$1 -keyout $1.key -out $1.pem; }\n"
        "leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=$1 "
        "-keyout $1.key -out $1.csr; printf \"$2\" > $1.ext; openssl x509 -req -in $1.csr -CA "
        "ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem; }\n"
        "ca ca; ca other-ca\n"
        "leaf server 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n'\n"
        "leaf partner-1 'extendedKeyUsage=clientAuth\\n'\n";
    const tolldesk::testing::ToolRun made = tolldesk::testing::RunTool("/bin/sh", {"-c", script});
    if (made.status != 0) error_ = "openssl: " + made.err;
  }
  ~Certificates() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  const std::string& error() const { return error_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::string error_;
};

// A stand-in gateway over TLS on a loopback port of its own: it asks for a client certificate
// (and takes a connection without one), answers every request with a successful ParkingCheck
// answer, and records what each request showed of the partner. With `requests_per_connection`
// it drops each connection after that many answers, as a gateway closes idle connections.
class TlsGateway {
 public:
  struct Seen {
    std::string authorization;  // the Authorization header
    std::string client;         // the client certificate's common name; empty without one
  };

  explicit TlsGateway(const Certificates& certs, const std::string& address = "127.0.0.1",
                      int requests_per_connection = 0)
      : address_(address),
        requests_per_connection_(requests_per_connection),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    ctx_.use_certificate_chain_file(certs.Path("server.pem"));
    ctx_.use_private_key_file(certs.Path("server.key"), ssl::context::pem);
    ctx_.load_verify_file(certs.Path("ca.pem"));
    ctx_.set_verify_mode(ssl::verify_peer);
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsGateway() {
    ioc_.stop();
    thread_.join();
  }
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;

  // The URL of the address listened on, or of the same port under another name for it.
  std::string Url(const std::string& host = "") const {
    return "https://" + (host.empty() ? address_ : host) + ":" +
           std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  base::Async<void> Accept() {
    for (;;) {
      auto accept = acceptor_.async_accept(asio::use_awaitable);
      tcp::socket socket = co_await std::move(accept);
      asio::co_spawn(ioc_, Serve(std::move(socket)), asio::detached);
    }
  }

  base::Async<void> Serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    boost::system::error_code ec;
    auto handshake = stream.async_handshake(ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshake);
    if (ec) co_return;  // the tool refused the certificate, as it must for the wrong CA
    std::string client;
    if (X509* cert = SSL_get0_peer_certificate(stream.native_handle()); cert != nullptr) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
      client = cn;
    }
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    boost::beast::flat_buffer buffer;
    for (int answered = 0; requests_per_connection_ == 0 || answered < requests_per_connection_;
         ++answered) {
      http::request<http::string_body> request;
      auto read =
          http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(read);
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(request[http::field::authorization]), client});
      }
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::content_type, "application/xml; charset=utf-8");
      response.body() = GoodCheck();
      response.keep_alive(true);
      response.prepare_payload();
      auto write =
          http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(write);
      if (ec) co_return;
    }
    stream.lowest_layer().close(ec);
  }

  const std::string address_;
  const int requests_per_connection_;
  ssl::context ctx_{ssl::context::tls_server};
  asio::io_context ioc_;  // after ctx_: the connections it still holds go first
  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  int connections_ = 0;     // guarded by mu_
  std::thread thread_;      // last: runs once the members above exist
};

// The tool as built, with `env` (NAME=VALUE) and without a password of the test's environment.
tolldesk::testing::ToolRun RunPartner(const std::vector<std::string>& env,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-u", "TOLLDESK_PARTNER_PASSWORD"};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(TOLLDESK_PARTNER_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  return tolldesk::testing::RunTool("/usr/bin/env", all);
}

constexpr char kPassword[] = "pa:ss word";
// base64 of "bank-1:pa:ss word"
constexpr char kBasic[] = "Basic YmFuay0xOnBhOnNzIHdvcmQ=";

TEST(PartnerTlsTest, ProvesWhoItIsAndChecksTheGatewaysCertificate) {
  const Certificates certs;
  ASSERT_EQ(certs.error(), "");
  {
    std::ofstream pw(certs.Path("password"));
    pw << kPassword << "\r\nnot the password\n";
  }
  using Seen = TlsGateway::Seen;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // besides -url and the command
    int status = 0;
    std::string out;           // a part of the standard output, or of the standard error
    std::optional<Seen> seen;  // what reached the server; nothing for no request
    std::string host = "127.0.0.1";
    std::vector<std::string> env = {};
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string ca = certs.Path("ca.pem");
  const std::vector<std::string> trusted = {"-cacert", ca};
  const std::vector<std::string> basic = {"-cacert", ca, "-user", "bank-1"};
  const std::string untrusted = ": the gateway's certificate is not trusted: ";
  const std::string success = "ParkingCheck: success";
  const std::string masked = "> Authorization: Basic ***\n";
  const std::nullopt_t none = std::nullopt;
  const std::vector<Case> cases = {
      {"the gateway's CA", trusted, 0, success, Seen{}},
      {"another CA", {"-cacert", certs.Path("other-ca.pem")}, 3, untrusted, none},
      {"the system's CAs", {}, 3, untrusted, none},
      {"a name the certificate lacks", trusted, 3, untrusted + "hostname mismatch", none,
       "localhost"},
      {"an address the certificate lacks", trusted, 3, untrusted + "IP address mismatch", none,
       "127.0.0.2"},
      {"-insecure",
       {"-insecure"},
       0,
       "warning: -insecure: the gateway's certificate is not checked",
       Seen{}},
      {"a client certificate",
       with(trusted, {"-cert", certs.Path("partner-1.pem"), "-key", certs.Path("partner-1.key")}),
       0, success, Seen{"", "partner-1"}},
      {"the key of another certificate",
       with(trusted, {"-cert", certs.Path("partner-1.pem"), "-key", certs.Path("server.key")}), 2,
       "server.key: key values mismatch", none},
      {"a CA file that is not there",
       {"-cacert", certs.Path("none.pem")},
       2,
       "none.pem: No such file or directory",
       none},
      {"-password", with(basic, {"-password", kPassword}), 0, masked, Seen{kBasic, ""}},
      {"-password-file", with(basic, {"-password-file", certs.Path("password")}), 0, masked,
       Seen{kBasic, ""}},
      {"the environment",
       basic,
       0,
       masked,
       Seen{kBasic, ""},
       "127.0.0.1",
       {std::string("TOLLDESK_PARTNER_PASSWORD=") + kPassword}},
      {"-user without a password", basic, 2, "-user needs a password", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsGateway gateway(certs, c.host == "localhost" ? "127.0.0.1" : c.host);
    const tolldesk::testing::ToolRun run =
        RunPartner(c.env, with({"check", "-url", gateway.Url(c.host), "-timeout", "5s"}, c.args));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.out), std::string::npos) << run.out << run.err;
    if (c.status == 3) {
      EXPECT_NE(run.out.find("< no answer after "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("TLS handshake with " + gateway.Url(c.host).substr(8)),
                std::string::npos)
          << run.out;
    }
    const std::vector<TlsGateway::Seen> seen = gateway.seen();
    ASSERT_EQ(seen.size(), c.seen ? 1u : 0u);
    if (!c.seen) continue;
    EXPECT_EQ(seen[0].authorization, c.seen->authorization);
    EXPECT_EQ(seen[0].client, c.seen->client);
    if (!seen[0].authorization.empty()) {
      // The gateway's own reader takes what the tool sent.
      const std::optional<auth::BasicCredentials> read = auth::ParseBasic(seen[0].authorization);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->user, "bank-1");
      EXPECT_EQ(read->password, kPassword);
    }
    // Neither the password nor its encoding is ever shown.
    for (const std::string& secret : {std::string(kPassword), std::string(kBasic).substr(6)}) {
      EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << run.out << run.err;
    }
  }
}

TEST(PartnerTlsTest, LoadRunsOverKeptAliveTlsConnections) {
  const Certificates certs;
  ASSERT_EQ(certs.error(), "");
  const auto load = [&](const TlsGateway& gateway, const std::string& concurrency) {
    return RunPartner({}, {"check", "-url", gateway.Url(), "-cacert", certs.Path("ca.pem"), "-user",
                           "bank-1", "-password", kPassword, "-repeat", "10", "-concurrency",
                           concurrency, "-timeout", "5s", "-quiet"});
  };
  const auto expect_all_answered = [](const tolldesk::testing::ToolRun& run,
                                      const TlsGateway& gateway) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("  success    10\n"), std::string::npos) << run.out;
    const std::vector<TlsGateway::Seen> seen = gateway.seen();
    EXPECT_EQ(seen.size(), 10u);
    for (const TlsGateway::Seen& s : seen) EXPECT_EQ(s.authorization, kBasic);
  };

  const TlsGateway keeps(certs);
  const tolldesk::testing::ToolRun kept = load(keeps, "2");
  expect_all_answered(kept, keeps);
  EXPECT_EQ(keeps.connections(), 2) << "one TLS connection for each of -concurrency 2";

  // A connection the gateway dropped after three answers is replaced, and no request is lost.
  const TlsGateway drops(certs, "127.0.0.1", 3);
  const tolldesk::testing::ToolRun replaced = load(drops, "1");
  expect_all_answered(replaced, drops);
  EXPECT_EQ(drops.connections(), 4);
}

}  // namespace
}  // namespace tolldesk::tools::partner
