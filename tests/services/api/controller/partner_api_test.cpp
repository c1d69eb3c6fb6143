// The partner handlers as partners meet them: the service's real HTTP server on a loopback
// port, requests over a socket, and a fake use case that records what the handlers asked.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <absl/strings/escaping.h>
#include <crypt.h>
#include <pugixml.hpp>

#include "auth/address_set.h"
#include "base/blocking_pool.h"
#include "base/strings.h"
#include "base/time.h"
#include "clog/clog.h"
#include "http/server.h"
#include "services/api/controller/controller.h"
#include "services/api/usecase/usecase.h"
#include "test_http.h"
#include "test_logger.h"

namespace tolldesk::api::controller {
namespace {

using domain::session::Payment;
using domain::session::PaymentMethod;
using domain::session::PaymentType;
using domain::session::Session;
using domain::session::Status;
using tolldesk::testing::CapturedLog;

// The trailing newline is part of the declaration, so Post() strips it as well; an answer without
// that newline would count as undeclared.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Each header constant ends in its own CRLF, so header lines can be joined by plain concatenation,
// as PayAs() does.
constexpr std::string_view kXmlType = "Content-Type: application/xml\r\n";
constexpr std::string_view kJsonType = "Content-Type: application/json; charset=UTF-8\r\n";

// A use case that answers what the test set and keeps every call, with the correlation id of
// the context it was called with. It logs one line per call through that context, as the real
// one does, so that the test sees whether the handler's guid reaches the layers below.
class FakeUsecase final : public usecase::Usecase {
 public:
  // The arguments arrive as views into memory the caller owns. The record copies them into
  // strings, because the test reads them only after the request is over.
  struct CheckCall {
    std::string card_id, card_uid, car_no, guid;
  };
  struct ChangeCall {
    domain::session::Change change;
    std::string guid;
  };

  // Nothing is awaited while the lock is held, so the coroutine cannot suspend with the mutex
  // locked or resume on another thread to unlock it. The co_return reads check_ before the lock is
  // released and leaves it in place, so one SetCheck() serves any number of calls.
  base::Async<base::Result<usecase::CheckResult>> CheckSession(const base::Context& ctx,
                                                               std::string_view card_id,
                                                               std::string_view card_uid,
                                                               std::string_view car_no) override {
    // The guid test finds this line by its message "fake check", so the two texts must change
    // together.
    clog::Entry(ctx).WithField("func", "fake.CheckSession").Infof("fake check");
    std::lock_guard lock(mu_);
    checks_.push_back(
        {std::string(card_id), std::string(card_uid), std::string(car_no), clog::GUID(ctx)});
    co_return check_;
  }
  // Works as CheckSession() does: log, record, then answer with the stored result. The whole
  // change is copied, so that a test can look at payments and additions after the handler has
  // finished.
  base::Async<base::Result<base::Time>> ChangeSession(
      const base::Context& ctx, const domain::session::Change& change) override {
    clog::Entry(ctx).WithField("func", "fake.ChangeSession").Infof("fake change");
    std::lock_guard lock(mu_);
    changes_.push_back({change, clog::GUID(ctx)});
    co_return change_;
  }

  // The test thread blocks in Fetch() while the server answers elsewhere, so the stored results
  // and the recorded calls are shared between threads and go through the mutex.
  void SetCheck(base::Result<usecase::CheckResult> r) {
    std::lock_guard lock(mu_);
    check_ = std::move(r);
  }
  void SetChange(base::Result<base::Time> r) {
    std::lock_guard lock(mu_);
    change_ = std::move(r);
  }
  // Returns a copy, which the caller can index without the lock. Calls that arrive later do not
  // show up in it.
  std::vector<CheckCall> checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  std::vector<ChangeCall> changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  // Both defaults are successes: an empty check result and the zero time. A test that sets nothing
  // therefore gets ResultCode 1 once its request passes the checks.
  base::Result<usecase::CheckResult> check_ = usecase::CheckResult{};  // guarded by mu_
  base::Result<base::Time> change_ = base::Time{};                     // guarded by mu_
  std::vector<CheckCall> checks_;                                      // guarded by mu_
  std::vector<ChangeCall> changes_;                                    // guarded by mu_
};

// A response with its body read as XML.
struct Answer {
  // Stays 0 when no response arrived, which matches no status that a test expects.
  int status = 0;
  std::string content_type;
  std::string body;  // without the XML declaration
  bool declared = false;
  // A pugixml document cannot be copied, and its nodes are handles into it. Holding it by shared
  // pointer keeps Answer copyable; copies share one tree, which lives as long as the last of them.
  std::shared_ptr<pugi::xml_document> doc = std::make_shared<pugi::xml_document>();
  bool well_formed = false;

  // If there is no root element this is a null node. pugixml answers lookups on a null node with
  // further null nodes and empty strings, so the accessors below need no checks of their own.
  pugi::xml_node root() const { return doc->document_element(); }
  // A missing attribute and an empty one both read as "".
  std::string Attr(const char* name) const { return root().attribute(name).value(); }
  // Looks at direct children of the root only. It tells a missing element from an empty one, which
  // Text() cannot do, since it gives "" for both.
  bool Has(const char* name) const { return static_cast<bool>(root().child(name)); }
  std::string Text(const char* name) const { return root().child(name).text().get(); }
  // Element names in document order, duplicates included. Text nodes are skipped: Post() keeps
  // whitespace as nodes, so an indented answer has them between its elements and would otherwise
  // differ from a compact one.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (pugi::xml_node n : root().children()) {
      if (n.type() == pugi::node_element) out.emplace_back(n.name());
    }
    return out;
  }
};

// The inner XML is inserted as it stands, without escaping, so a test can send blanks, odd bytes
// or missing elements exactly as it wrote them. The default attributes pass the operation and
// version checks.
std::string CheckRequest(
    std::string_view inner,
    std::string_view attributes = R"(Operation="ParkingCheck" RecordVersion="2")") {
  return fmt::format("<Request {}>{}</Request>", attributes, inner);
}
std::string PayRequest(std::string_view inner, std::string_view attributes =
                                                   R"(Operation="ParkInfoPay" RecordVersion="2")") {
  return fmt::format("<Request {}>{}</Request>", attributes, inner);
}
// One payment for each string, in order, with nothing but its UIN. An empty string still makes a
// payment, with an empty Uin element: {"A", ""} gives two payments, and the second one is refused.
std::string UinPayments(const std::vector<std::string>& uins) {
  std::string out = "<Payments>";
  for (const auto& u : uins) out += "<Payment><Uin>" + u + "</Uin></Payment>";
  return out + "</Payments>";
}

class PartnerApiTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the log, the fake and the server start fresh
  // and no recorded call carries over.
  void SetUp() override { Serve({Partner{.id = "bank1"}, Partner{.id = "bank2"}}); }
  // Stopping here, before any destructor runs, matters for derived fixtures. Their members are
  // destroyed before http_, yet a callback such as on_refused in ServeGuarded() uses them while
  // requests are being handled.
  void TearDown() override {
    if (http_) http_->Stop();
  }

  // Can be called again within a test to replace the server that SetUp() started. The log and the
  // fake use case stay, so counts run on across the replacement. The partners argument overwrites
  // whatever options.partners held.
  void Serve(std::vector<Partner> partners, Options options = {}) {
    if (http_) http_->Stop();
    http_ = std::make_unique<http::Server>(log_.Context());
    options.partners = std::move(partners);
    New(log_.Context(), *http_, uc_, std::move(options));
    // Port 0 lets the system pick a free port, which Post() then reads back from port(), so
    // parallel runs do not collide. A failed ASSERT leaves only this function, but when SetUp()
    // called it GoogleTest skips the test body.
    ASSERT_TRUE(http_->Start(0).ok());
  }

  // Sends one request and takes the response apart. `headers` is a block of complete lines, each
  // with its CRLF, or empty to send no content type.
  Answer Post(std::string_view target, std::string_view headers, std::string_view body) {
    auto r = tolldesk::testing::Fetch(http_->port(), "POST", std::string(target),
                                      std::string(headers), std::string(body));
    Answer a;
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty Answer goes back. Its accessors still work, and the caller's expectations fail
    // without a crash.
    if (!r) {
      ADD_FAILURE() << "no answer from " << target;
      return a;
    }
    a.status = r->status;
    a.content_type = r->Header("content-type");
    // The declaration is noted and then cut off, so tests can compare body from the root element
    // on.
    a.declared = r->body.starts_with(kDeclaration);
    a.body = a.declared ? r->body.substr(kDeclaration.size()) : r->body;
    // By default pugixml drops text made up of whitespace alone; parse_ws_pcdata keeps it, so an
    // element holding one blank does not read as empty. load_buffer works on its own copy, so the
    // tree does not depend on a.body staying in place.
    a.well_formed = static_cast<bool>(a.doc->load_buffer(
        a.body.data(), a.body.size(), pugi::parse_default | pugi::parse_ws_pcdata));
    return a;
  }
  Answer Check(std::string_view body) { return Post("/ParkingCheck", kXmlType, body); }
  Answer Pay(std::string_view body) { return Post("/ParkInfoPay", kXmlType, body); }

  // A failed check or use case call: the response document with result 0 and the message.
  static void ExpectRefused(const Answer& a, int status, const std::string& operation,
                            const std::string& message) {
    // The status is a parameter because it does not follow from the refusal: a failed use case
    // gives 400 on ParkingCheck but 200 on ParkInfoPay. What marks both as refused is ResultCode
    // 0.
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.content_type, "application/xml; charset=UTF-8");
    // When this fails, only the helper returns. The lines below are skipped for an unreadable
    // body, while the caller's loop goes on to its next case.
    ASSERT_TRUE(a.declared && a.well_formed) << a.body;
    EXPECT_EQ(a.root().name(), std::string("Response"));
    EXPECT_EQ(a.Attr("Operation"), operation);
    // Answers carry version 1, although requests of version 1 are refused.
    EXPECT_EQ(a.Attr("RecordVersion"), "1");
    EXPECT_EQ(a.Attr("ResultCode"), "0");
    EXPECT_EQ(a.Text("ErrorInfo"), message);
  }

  // An undecodable body: the error text as the document <string>; returns that text.
  static std::string Undecodable(const Answer& a, int status) {
    // These checks are EXPECTs because the function must return a string. For a body that is not
    // XML it returns whatever text the tree holds, possibly none, and the caller's comparison
    // fails too.
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.content_type, "application/xml; charset=UTF-8");
    EXPECT_TRUE(a.declared && a.well_formed) << a.body;
    EXPECT_EQ(a.root().name(), std::string("string"));
    return a.root().text().get();
  }

  // The lines that tests count on arrival are logged at info, so a higher level here would make
  // those counts zero.
  CapturedLog log_{clog::Level::kInfo};
  std::shared_ptr<FakeUsecase> uc_ = std::make_shared<FakeUsecase>();
  // Declared last and so destroyed first among these members, ahead of the log and the fake that
  // its handlers use.
  std::unique_ptr<http::Server> http_;
};

// A session as the store would hand it over: payments with texts that need escaping, a sum
// past the unsigned 32-bit range, an addition whose description the answer leaves out.
usecase::CheckResult ActiveSession() {
  usecase::CheckResult r;
  r.session.id = "S1";
  r.session.status = Status::kActive;
  // The arguments end with nanoseconds and the zone offset in seconds, here half a second and
  // +03:00. The answer's StartTime drops the fraction, whereas a payment's DateTime keeps it as
  // ".5".
  r.session.start = base::Time::Date(2024, 3, 1, 10, 15, 0, 500'000'000, 3 * 3600);
  Payment p1;
  // Holds the five characters that XML escapes. The answer must write them as &lt; &gt; &amp;
  // &#34; &#39; and read back as this same text.
  p1.uin = R"(P<1>&"')";
  p1.rrn = "R";
  p1.auth_code = "A";
  p1.terminal = "T1";
  p1.card = "4111";
  p1.date = base::Time::Date(2024, 3, 1, 10, 20, 0, 500'000'000, 3 * 3600);
  p1.amount = 100;
  // Becomes <Type>full</Type> in the answer. The second payment is not full and gets no Type
  // element at all, unlike its empty texts, which are written as empty elements.
  p1.full = true;
  // Written as Parking_PayCard. The mapping is not one to one: the same word in a ParkInfoPay
  // request is read as kCreditCard.
  p1.method = PaymentMethod::kOtherCard;
  Payment p2;
  p2.uin = "P2";
  // This is 2^32 - 1, the largest unsigned 32-bit value. With the 100 of the first payment the sum
  // is 4294967395, which modulo 2^32 is 99, the AmountSum the test expects; the Amount itself is
  // written in full.
  p2.amount = 4294967295u;
  // An offset of 0 is written as "Z" rather than "+00:00".
  p2.date = base::Time::Date(2024, 3, 1, 7, 0, 0, 0, 0);
  p2.method = PaymentMethod::kCash;
  r.session.payments = {p1, p2};
  domain::session::Addition add;
  add.uin = "A1";
  // Appears in the answer as the number 4, not as a word.
  add.type = domain::session::AdditionType::kLostCard;
  add.name = "Lost card";
  add.description = "not for partners";
  add.terminal = "T2";
  add.amount = 50;
  add.date = base::Time::Date(2024, 3, 1, 10, 30, 0, 0, 3 * 3600);
  add.optional = true;
  r.session.additions = {add};
  // The charge's amount comes out as TotalCharge and its cost as Cost. The two differ here, so
  // swapping them would be noticed.
  r.charge.amount = 250;
  r.charge.cost = 400;
  // The answer's CardId is taken from this client, not from the request, which is why it comes
  // back without the blanks that the request had.
  r.client.card = "0042";
  return r;
}

// Used for RequestTime and AnswerTime, which cannot be compared with fixed text. The time must be
// whole seconds and within three seconds of now on either side; losing the fraction alone can put
// it almost a second behind.
void ExpectAnswerTimeNow(const std::string& text) {
  auto t = base::Time::ParseRFC3339(text);
  // Must be an ASSERT, since the lines below dereference t.
  ASSERT_TRUE(t.has_value()) << text;
  EXPECT_EQ(t->Nanosecond(), 0) << text;
  auto off = base::Time::Now().Sub(*t);
  EXPECT_LT(std::chrono::abs(off), std::chrono::seconds(3)) << text;
}

TEST_F(PartnerApiTest, ParkingCheckAnswersWithTheSessionItsChargeAndEscapedPayments) {
  uc_->SetCheck(ActiveSession());
  // The blanks show which fields are trimmed and where. PartnerId comes back untouched, both as an
  // element and at the front of ExternalParkSessionId, whose second part is the trimmed session
  // identifier: " bank1 :s-1:t 9".
  Answer a = Check(
      CheckRequest("<PartnerId> bank1 </PartnerId><SessionId> s-1 </SessionId><TermId>t 9</TermId>"
                   "<CardId> 0042 </CardId><CardUid> abc\u00e9 </CardUid><CarNo>X</CarNo>"));

  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/xml; charset=UTF-8");
  ASSERT_TRUE(a.declared && a.well_formed) << a.body;
  // Everything up to the two clock times is fixed, element for element.
  const std::string expected =
      R"(<Response Operation="ParkingCheckResponse" RecordVersion="1" ResultCode="1">)"
      "<PartnerId> bank1 </PartnerId><CardId>0042</CardId><SessionId>S1</SessionId>"
      "<ExternalParkSessionId> bank1 :s-1:t 9</ExternalParkSessionId>"
      "<StartTime>2024-03-01T10:15:00+03:00</StartTime>"
      "<AnticipatedStopTime>0001-01-01T00:00:00Z</AnticipatedStopTime>"
      "<Cost>400</Cost><AmountSum>99</AmountSum><TotalCharge>250</TotalCharge>"
      "<Payments><Payment><Uin>P&lt;1&gt;&amp;&#34;&#39;</Uin><ExternalUin></ExternalUin><RRN>R</"
      "RRN>"
      "<AuthCode>A</AuthCode><TerminalID>T1</TerminalID><CardNum>4111</CardNum>"
      "<DateTime>2024-03-01T10:20:00.5+03:00</DateTime><Amount>100</Amount><Type>full</Type>"
      "<PaymentType>Parking_PayCard</PaymentType></Payment>"
      "<Payment><Uin>P2</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode>"
      "<TerminalID></TerminalID><CardNum></CardNum><DateTime>2024-03-01T07:00:00Z</DateTime>"
      "<Amount>4294967295</Amount><PaymentType>Parking_Cash</PaymentType></Payment></Payments>"
      "<Additionals><Addition><Uin>A1</Uin><Type>4</Type><Name>Lost card</Name><Reason></Reason>"
      "<TerminalID>T2</TerminalID><Amount>50</Amount><DateTime>2024-03-01T10:30:00+03:00</DateTime>"
      "<Optional>true</Optional></Addition></Additionals>"
      "<CanExtend>1</CanExtend><CanStop>1</CanStop><RequestTime>";
  // Compares the answer up to and including the opening RequestTime tag. An answer that is too
  // short gives a shorter substring and a plain mismatch.
  EXPECT_EQ(a.body.substr(0, expected.size()), expected);
  EXPECT_EQ(a.Names().back(), "AnswerTime");
  ExpectAnswerTimeNow(a.Text("RequestTime"));
  ExpectAnswerTimeNow(a.Text("AnswerTime"));
  // Reads the text back through the parser, so the escapes are checked for their meaning as well
  // as for their spelling above.
  EXPECT_EQ(a.root().child("Payments").child("Payment").child_value("Uin"),
            std::string(R"(P<1>&"')"));

  // The use case searched with the trimmed card and the upper-cased, trimmed chip.
  auto calls = uc_->checks();
  // An ASSERT, because calls[0] would be out of bounds if the use case had not been reached.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].card_id, "0042");
  EXPECT_EQ(calls[0].card_uid, "ABC\u00c9");
  EXPECT_EQ(calls[0].car_no, "X");
}

TEST_F(PartnerApiTest, ParkingCheckOfAnInactiveSessionHasNoExtendOrStop) {
  // Without payments, additions or an active status, their elements are absent altogether, while
  // Cost, AmountSum and TotalCharge are still written. The unset times come out as the zero time.
  usecase::CheckResult r;
  r.session.id = "S2";
  r.session.status = Status::kNotActive;
  r.client.card = "77";
  uc_->SetCheck(r);
  Answer a =
      Check(CheckRequest("<PartnerId>bank2</PartnerId><SessionId>s</SessionId><CarNo> </CarNo>"));
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.well_formed) << a.body;
  EXPECT_EQ(a.Attr("ResultCode"), "1");
  EXPECT_EQ(a.Text("TotalCharge"), "0");
  EXPECT_EQ(a.Text("StartTime"), "0001-01-01T00:00:00Z");
  // No TermId was sent, yet its colon stays: "bank2:s:".
  EXPECT_EQ(a.Text("ExternalParkSessionId"), "bank2:s:");
  EXPECT_EQ(a.Names(),
            (std::vector<std::string>{"PartnerId", "CardId", "SessionId", "ExternalParkSessionId",
                                      "StartTime", "AnticipatedStopTime", "Cost", "AmountSum",
                                      "TotalCharge", "RequestTime", "AnswerTime"}));
  // A car number of one blank is a search term of its own, searched as it stands.
  auto calls = uc_->checks();
  ASSERT_EQ(calls.size(), 1u);
  // This blank car number is the request's only search term and is enough to get past the check.
  // Blank cards and chips are trimmed first and do not count, as the "no data" cases of the next
  // test show.
  EXPECT_EQ(calls[0].car_no, " ");
  EXPECT_EQ(calls[0].card_id, "");
  EXPECT_EQ(calls[0].card_uid, "");
}

TEST_F(PartnerApiTest, ParkingCheckChecksInOrderAndNeverCallsTheUsecaseOnAFailure) {
  // Complete and valid, so that a case built on it can fail only by the attributes it changes.
  const std::string ok = "<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>";
  // The rows follow the order of the checks: operation, version, partner, session, search data. An
  // empty body is not a decoding error but a request with no operation, and a missing version
  // counts as 0. Operation and partner are matched with letter case, and identifiers are trimmed
  // of tabs and non-ASCII blanks too, so one made of a single wide blank is reported as "".
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "invalid operation type []"},
      {CheckRequest(ok, R"(Operation="parkingcheck" RecordVersion="2")"),
       "invalid operation type [parkingcheck]"},
      {CheckRequest(ok, R"(Operation="ParkInfoPay" RecordVersion="2")"),
       "invalid operation type [ParkInfoPay]"},
      // The version is checked before the partner: both are wrong here.
      {CheckRequest("<PartnerId>nobody</PartnerId>",
                    R"(Operation="ParkingCheck" RecordVersion="1")"),
       "invalid RecordVersion 1"},
      {CheckRequest(ok, R"(Operation="ParkingCheck")"), "invalid RecordVersion 0"},
      {CheckRequest("<PartnerId> nobody\t</PartnerId><SessionId>s</SessionId><CardId>1</CardId>"),
       R"(invalid PartnerID "nobody")"},
      {CheckRequest("<PartnerId>Bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>"),
       R"(invalid PartnerID "Bank1")"},
      {CheckRequest(
           "<PartnerId>\xE2\x80\x83</PartnerId><SessionId>s</SessionId><CardId>1</CardId>"),
       R"(invalid PartnerID "")"},
      {CheckRequest("<PartnerId>bank1</PartnerId><SessionId>   </SessionId><CardId>1</CardId>"),
       R"(invalid SessionID "")"},
      {CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId>"),
       "no data to search for a session"},
      {CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId> "
                    "</CardId><CardUid> </CardUid>"),
       "no data to search for a session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Check(c.body);
    ExpectRefused(a, 400, "ParkingCheckResponse", c.message);
    // A refusal offers no follow-up action, but both clock times are still written.
    EXPECT_FALSE(a.Has("CanExtend"));
    EXPECT_TRUE(a.Has("RequestTime") && a.Has("AnswerTime"));
  }
  EXPECT_TRUE(uc_->checks().empty());
  // Neither a failed check nor its message is logged; only the arrival of each request.
  EXPECT_EQ(log_.Count({"invalid"}), 0u);
  // One arrival line per row, the empty body included, so the request is logged before the first
  // check can turn it away.
  EXPECT_EQ(log_.Count({R"("msg":"receive ParkingCheck request")"}), std::size(cases));
}

TEST_F(PartnerApiTest, ARefusedPartnerGetsItsIdentifierBackAsSent) {
  Answer a = Check(
      CheckRequest("<PartnerId> bank9 </PartnerId><SessionId>s</SessionId><CardId>1</CardId>"));
  // The message quotes the trimmed identifier, while the PartnerId element repeats it with its
  // blanks.
  ExpectRefused(a, 400, "ParkingCheckResponse", R"(invalid PartnerID "bank9")");
  EXPECT_EQ(a.Text("PartnerId"), " bank9 ");
}

TEST_F(PartnerApiTest, WithoutConfiguredPartnersEveryRequestIsRefused) {
  // Replaces the server from SetUp(). An empty partner list means that nobody is known, not that
  // everybody is let in.
  Serve({});
  ExpectRefused(
      Check(CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>")),
      400, "ParkingCheckResponse", R"(invalid PartnerID "bank1")");
  ExpectRefused(
      Pay(PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>")),
      400, "ParkInfoPayResponse", R"(invalid PartnerID "bank1")");
  EXPECT_TRUE(uc_->checks().empty());
  EXPECT_TRUE(uc_->changes().empty());
}

TEST_F(PartnerApiTest, ParkingCheckUsecaseErrorIsAnsweredWithBadRequest) {
  uc_->SetCheck(base::Fail(usecase::ErrClientNotFound));
  Answer a =
      Check(CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>9</CardId>"));
  ExpectRefused(a, 400, "ParkingCheckResponse", "client not found");
  // With no result from the use case there is no session to name. CardId is empty although the
  // request carried 9, since that element is filled from the client found.
  EXPECT_FALSE(a.Has("SessionId"));
  EXPECT_EQ(a.Text("CardId"), "");
}

TEST_F(PartnerApiTest, ParkInfoPayHandsTheTrimmedCardAndConvertedPaymentsToTheUsecase) {
  // The use case's time comes back as AnticipatedStopTime, in the same zone: 12:00 at +03:00 is
  // written as such, not converted to UTC.
  uc_->SetChange(base::Time::Date(2024, 3, 1, 12, 0, 0, 0, 3 * 3600));
  Answer a = Pay(PayRequest(
      "<PartnerId> bank1 </PartnerId><SessionId>s</SessionId><TermId>T7</TermId><CardId> 123 "
      "</CardId>"
      "<RequestTime>2024-03-01T10:15:00Z</RequestTime>"
      "<Payments><Payment><Uin>P1</Uin><TerminalID>ignored</TerminalID><Amount>300</Amount>"
      "<Type>FULL</Type><PaymentType>Parking_PayCard</PaymentType></Payment>"
      "<Payment><Uin>P2</Uin><Amount>5</Amount></Payment></Payments>"
      "<Additionals><Addition><Uin></Uin><Type>1</Type><Amount>70</Amount></Addition></"
      "Additionals>"));

  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(a.declared && a.well_formed) << a.body;
  const std::string expected =
      R"(<Response Operation="ParkInfoPayResponse" RecordVersion="1" ResultCode="1">)"
      "<PartnerId> bank1 "
      "</PartnerId><AnticipatedStopTime>2024-03-01T12:00:00+03:00</AnticipatedStopTime>"
      "<AnswerTime>";
  EXPECT_EQ(a.body.substr(0, expected.size()), expected);
  // Only three elements: unlike ParkingCheck, this answer has no RequestTime, even though the
  // request sent one.
  EXPECT_EQ(a.Names(),
            (std::vector<std::string>{"PartnerId", "AnticipatedStopTime", "AnswerTime"}));
  ExpectAnswerTimeNow(a.Text("AnswerTime"));

  auto calls = uc_->changes();
  ASSERT_EQ(calls.size(), 1u);
  const auto& change = calls[0].change;
  // The card is trimmed before the use case sees it: " 123 " was sent.
  EXPECT_EQ(change.card, "123");
  ASSERT_EQ(change.payments.size(), 2u);
  EXPECT_EQ(change.payments[0].uin, "P1");
  // The terminal comes from the request's TermId. The TerminalID inside the payment, "ignored", is
  // not used; the addition below gets T7 in the same way.
  EXPECT_EQ(change.payments[0].terminal, "T7");
  // The request has no field for this type; payments that come in this way are given it.
  EXPECT_EQ(change.payments[0].type, PaymentType::kParknow);
  EXPECT_EQ(change.payments[0].method, PaymentMethod::kCreditCard);
  // The request said "FULL", so letter case does not matter here. The second payment has no Type
  // and is not full.
  EXPECT_TRUE(change.payments[0].full);
  EXPECT_EQ(change.payments[0].amount, 300u);
  EXPECT_FALSE(change.payments[1].full);
  // Additions are not checked: one without a UIN goes through.
  ASSERT_EQ(change.additions.size(), 1u);
  EXPECT_EQ(change.additions[0].amount, 70);
  EXPECT_EQ(change.additions[0].terminal, "T7");
}

TEST_F(PartnerApiTest, ParkInfoPayWithNothingPaidStillReachesTheUsecase) {
  Answer a =
      Pay(PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>5</CardId>"));
  // A request without payments is valid and is passed on with empty lists, not answered early.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Attr("ResultCode"), "1");
  // The use case answered the zero time: the element is there all the same.
  EXPECT_EQ(a.Text("AnticipatedStopTime"), "0001-01-01T00:00:00Z");
  auto calls = uc_->changes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].change.payments.empty());
  EXPECT_TRUE(calls[0].change.additions.empty());
}

TEST_F(PartnerApiTest, ParkInfoPayUsecaseErrorIsAnsweredWithOkAndResultZero) {
  uc_->SetChange(base::Fail(base::Error::New("get client error: data not found")));
  Answer a =
      Pay(PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>5</CardId>"));
  // The HTTP status is 200 although the call failed, so a partner must read ResultCode. The same
  // kind of failure on ParkingCheck gives 400.
  ExpectRefused(a, 200, "ParkInfoPayResponse", "get client error: data not found");
  EXPECT_EQ(a.Text("AnticipatedStopTime"), "0001-01-01T00:00:00Z");
}

TEST_F(PartnerApiTest, ParkInfoPayChecksInOrder) {
  // Passes the checks on partner, session and card, so cases that append payments to it are
  // decided by those payments.
  const std::string head = "<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>";
  // A row that breaks several rules shows which comes first: bank3 also lacks a session and a
  // card, but the partner is reported. Among {"B", "C", "C", ""} the third payment is a duplicate
  // before the fourth is found empty. The bounds are 256 bytes for identifiers and 1024 for an
  // addition's Reason, and an overlong UIN is cut to 64 bytes in the message.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "invalid operation type []"},
      {PayRequest(head, R"(Operation="ParkingCheck" RecordVersion="2")"),
       "invalid operation type [ParkingCheck]"},
      {PayRequest(head, R"(Operation="ParkInfoPay" RecordVersion="-3")"),
       "invalid RecordVersion -3"},
      {PayRequest("<PartnerId>bank3</PartnerId>"), R"(invalid PartnerID "bank3")"},
      {PayRequest("<PartnerId>bank1</PartnerId><SessionId>\n</SessionId><CardId>1</CardId>"),
       R"(invalid SessionID "")"},
      {PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>  </CardId>"),
       "invalid CardID"},
      {PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId>" + UinPayments({"A"})),
       "invalid CardID"},
      {PayRequest(head + UinPayments({"A", "B", "A"})), R"(duplicated payment UIN "A")"},
      {PayRequest(head + UinPayments({"A", ""})), "payment UIN is empty"},
      // Payment by payment: the first one decides, whichever rule it breaks.
      {PayRequest(head + UinPayments({"", "A", "A"})), "payment UIN is empty"},
      {PayRequest(head + UinPayments({"B", "C", "C", ""})), R"(duplicated payment UIN "C")"},
      // UINs are compared exactly: blanks and letter case make them different.
      {PayRequest(head + UinPayments({"a\"", "A\"", "a\" ", "a\""})),
       R"(duplicated payment UIN "a\"")"},
      // Texts far longer than any real payment carries are refused, not kept undeliverable.
      {PayRequest(head + "<Payments><Payment><Uin>P1</Uin><ExternalUin>" +
                  std::string(900000, 'x') + "</ExternalUin></Payment></Payments>"),
       R"(payment "P1" ExternalUin is 900000 bytes long, more than 256)"},
      {PayRequest(head + UinPayments({std::string(257, 'u')})),
       "payment \"" + std::string(64, 'u') + "\" Uin is 257 bytes long, more than 256"},
      {PayRequest(head + "<TermId>" + std::string(300, 't') + "</TermId>" + UinPayments({"A"})),
       "TermId is 300 bytes long, more than 256"},
      {PayRequest(head + UinPayments({"A"}) + "<Additionals><Addition><Uin>X</Uin><Reason>" +
                  std::string(1025, 'r') + "</Reason></Addition></Additionals>"),
       R"(addition "X" Reason is 1025 bytes long, more than 1024)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRefused(Pay(c.body), 400, "ParkInfoPayResponse", c.message);
  }
  // Must come before the accepted requests below, which do reach the use case.
  EXPECT_TRUE(uc_->changes().empty());
  // Distinct UINs that differ only by case or blanks pass.
  Answer a = Pay(PayRequest(head + UinPayments({"a", "A", " a"})));
  EXPECT_EQ(a.Attr("ResultCode"), "1");
  // Texts up to the bounds pass.
  Answer b =
      Pay(PayRequest(head + UinPayments({std::string(256, 'u')}) + "<Additionals><Addition><Name>" +
                     std::string(1024, 'n') + "</Name></Addition></Additionals>"));
  // Exactly 256 and 1024 bytes are accepted; the cases above failed with 257 and 1025.
  EXPECT_EQ(b.Attr("ResultCode"), "1");
}

// Reported times are kept in the gateway's zone: in one ahead of UTC, the last second of year
// 9999 is in year 10000 there, which the outbox could not write so that it reads back.
TEST_F(PartnerApiTest, ParkInfoPayRefusesATimeThatTheLocalZoneMovesPastYear9999) {
  ::setenv("TZ", "<+09>-9", 1);
  ::tzset();
  const std::string head = "<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>";
  // Nine hours on, this is 08:59:59 on 1 January 10000, as the messages below spell out.
  const std::string far = "9999-12-31T23:59:59Z";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {PayRequest(head + "<Payments><Payment><Uin>R1</Uin><DateTime>" + far +
                  "</DateTime></Payment></Payments>"),
       R"(payment UIN "R1": DateTime 10000-01-01T08:59:59+09:00 has a year outside 0000 to 9999)"},
      {PayRequest(head + "<Additionals><Addition><Uin>X</Uin><DateTime>" + far +
                  "</DateTime></Addition></Additionals>"),
       R"(addition UIN "X": DateTime 10000-01-01T08:59:59+09:00 has a year outside 0000 to 9999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRefused(Pay(c.body), 400, "ParkInfoPayResponse", c.message);
  }
  // An EXPECT, like the other checks before the zone is reset: an ASSERT in this body would return
  // and leave TZ set for the tests that follow.
  EXPECT_TRUE(uc_->changes().empty());
  // The last second that stays in year 9999 there passes.
  Answer a = Pay(PayRequest(head + "<Payments><Payment><Uin>R2</Uin><DateTime>"
                                   "9999-12-31T14:59:59Z</DateTime></Payment></Payments>"));
  ::unsetenv("TZ");
  ::tzset();
  // The zone is already reset at this point, so a failure here cannot leave it behind.
  EXPECT_EQ(a.Attr("ResultCode"), "1");
}

// A crypt(3) hash of `password`, as an operator makes one with mkpasswd.
std::string HashOf(const std::string& password) {
  // The "$y$" prefix selects yescrypt, 0 takes its default cost, and the null pointer makes the
  // library draw the random salt itself. The hash therefore differs from run to run and cannot be
  // compared with a constant.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  // crypt_data is tens of kilobytes large, so it goes on the heap; make_unique also zeroes it.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  // `hash` points into *data. The returned string is built from it before data is freed, so the
  // pointer must not be handed out instead. An empty result means failure, which ServeGuarded()
  // asserts against.
  return hash != nullptr ? hash : "";
}

std::string BasicHeader(const std::string& user, const std::string& password) {
  // Basic authentication sends "user:password" in Base64. The line ends in CRLF, so it can be
  // appended to the content type header.
  return "Authorization: Basic " + absl::Base64Escape(user + ":" + password) + "\r\n";
}

// Partners with credentials: bank1 logs in with a password from loopback, bank2 must call from
// 10.0.0.0/8, bank3 has none and is taken at its word.
class PartnerGateTest : public PartnerApiTest {
 protected:
  // Replaces the base SetUp() instead of adding to it, so just one server is started, already with
  // the gate.
  void SetUp() override { ServeGuarded({}); }

  // Builds the gate and starts a server behind it. A test can call this again with other proxies.
  // An empty list trusts no proxy, so the connection's own address counts as the client.
  void ServeGuarded(std::vector<std::string> trusted_proxies) {
    auth::PartnerCredentials bank1;
    bank1.basic_user = "bank1";
    bank1.basic_password_hash = HashOf("s3cret");
    ASSERT_FALSE(bank1.basic_password_hash.empty());
    // bank1 has two conditions, a password and an address. Tests connect over loopback, so the
    // address is met and the password decides.
    bank1.sources = *auth::AddressSet::Parse({"127.0.0.1"});
    auth::PartnerCredentials bank2;
    bank2.sources = *auth::AddressSet::Parse({"10.0.0.0/8"});
    auto trusted = auth::AddressSet::Parse(trusted_proxies);
    ASSERT_TRUE(trusted) << trusted.error().text();
    Options options;
    // bank3 is left out of the gate but is in the partner list passed to Serve() below; that
    // combination is what lets it in without credentials. Identifiers must match between the two
    // lists.
    options.gate = std::make_shared<const PartnerGate>(
        std::vector<PartnerGate::Partner>{{"bank1", bank1}, {"bank2", bank2}}, *trusted, hashing_);
    // Runs while a request is handled, not on the test thread, hence the lock. It holds a bare
    // `this`, which stays valid because TearDown() stops the server before the fixture is
    // destroyed.
    options.on_refused = [this](const std::string& partner) {
      std::lock_guard lock(mu_);
      refused_.push_back(partner);
    };
    Serve({Partner{.id = "bank1"}, Partner{.id = "bank2"}, Partner{.id = "bank3"}},
          std::move(options));
  }

  // Everything but the partner and the headers is valid, so the outcome depends on the gate and
  // the partner check alone. Each line in `headers` must end in CRLF.
  Answer PayAs(const std::string& partner, const std::string& headers) {
    return Post("/ParkInfoPay", std::string(kXmlType) + headers,
                PayRequest("<PartnerId>" + partner +
                           "</PartnerId><SessionId>s</SessionId><CardId>1</CardId>"));
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  // A member of the fixture, so a second ServeGuarded() hands the same pool to its new gate.
  std::shared_ptr<base::BlockingPool> hashing_ =
      std::make_shared<base::BlockingPool>(base::Context::Background(), 1, "hashing-");
  std::mutex mu_;
  std::vector<std::string> refused_;  // guarded by mu_
};

TEST_F(PartnerGateTest, APartnerWithCredentialsMustPresentEveryOne) {
  // The false rows for bank1 cover a wrong password, another partner's user name, another scheme
  // and no header at all. A correct password is no use under the wrong name.
  struct Case {
    std::string partner;
    std::string headers;
    bool served;
  } cases[] = {
      {"bank1", BasicHeader("bank1", "s3cret"), true},
      {" bank1 ", BasicHeader("bank1", "s3cret"), true},  // trimmed as the checks trim it
      {"bank1", BasicHeader("bank1", "s3cret"), true},    // the remembered digest
      {"bank1", BasicHeader("bank1", "wrong"), false},
      {"bank1", BasicHeader("bank2", "s3cret"), false},
      {"bank1", "Authorization: Bearer s3cret\r\n", false},
      {"bank1", "", false},
      {"bank2", "", false},  // calls from loopback, not from 10.0.0.0/8
      // Anyone can write the header; without trusted proxies it names no one.
      {"bank2", "X-Forwarded-For: 10.1.2.3\r\n", false},
      {"bank3", "", true},
      {"bank4", "", false},  // unknown: refused by the checks, as before
  };
  // Counts the calls expected so far: it goes up with each served request and must stay put after
  // a refusal by the gate.
  size_t changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partner + " " + c.headers);
    Answer a = PayAs(c.partner, c.headers);
    if (c.served) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.Attr("ResultCode"), "1");
      EXPECT_EQ(uc_->changes().size(), ++changes);
    } else if (c.partner == "bank4") {
      // An unknown partner gets 400 and the usual message, not 403, and does not appear in
      // refused() below.
      ExpectRefused(a, 400, "ParkInfoPayResponse", R"(invalid PartnerID "bank4")");
    } else {
      ExpectRefused(a, 403, "ParkInfoPayResponse",
                    "partner " + base::Quote(base::TrimSpace(c.partner)) + " is not authenticated");
      EXPECT_EQ(uc_->changes().size(), changes);
    }
  }
  // In the order of the table: four refusals for bank1, then two for bank2.
  EXPECT_EQ(refused(),
            (std::vector<std::string>{"bank1", "bank1", "bank1", "bank1", "bank2", "bank2"}));
  // One warning for each, and never a secret.
  EXPECT_EQ(log_.Count({R"("level":"warning")", R"(partner \"bank1\" is not authenticated)"}), 4u);
  EXPECT_EQ(log_.Count({"s3cret"}), 0u);
  EXPECT_EQ(log_.Count({"$y$"}), 0u);

  // ParkingCheck is guarded alike, before any other check.
  Answer check = Post("/ParkingCheck", kXmlType, CheckRequest("<PartnerId>bank1</PartnerId>"));
  // The body has no session and no card. A 403 instead of the message about the session shows that
  // the gate came first.
  ExpectRefused(check, 403, "ParkingCheckResponse", R"(partner "bank1" is not authenticated)");
  EXPECT_TRUE(uc_->checks().empty());
}

// Behind a trusted proxy the client is the address it forwarded for.
TEST_F(PartnerGateTest, ATrustedProxyNamesTheClient) {
  // The test itself now plays the proxy, since its connections come from 127.0.0.1.
  ServeGuarded({"127.0.0.1"});
  EXPECT_EQ(PayAs("bank2", "X-Forwarded-For: 10.1.2.3\r\n").Attr("ResultCode"), "1");
  EXPECT_EQ(PayAs("bank2", "X-Forwarded-For: 192.0.2.1\r\n").status, 403);
  EXPECT_EQ(PayAs("bank2", "").status, 403);
}

TEST_F(PartnerApiTest, UndecodableBodiesAreAnsweredWithTheErrorTextAsAStringDocument) {
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    // The prefix form is for rows where the wording after it comes from the parser and is not
    // pinned down here.
    std::string text;  // the exact text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"malformed", std::string(kXmlType), "<Request>\n<PartnerId>bank1</Partner></Request>",
       "code=400, message=Syntax error: line=2, error=XML syntax error on line 2: ", true},
      {"text/xml", "Content-Type: text/xml; charset=utf-8\r\n", "<Request",
       "code=400, message=Syntax error: line=1, ", true},
      {"root", std::string(kXmlType), R"(<Answer Operation="ParkingCheck"/>)",
       "code=400, message=expected element type <Request> but have <Answer>, "
       "internal=expected element type <Request> but have <Answer>",
       false},
      {"number", std::string(kXmlType), R"(<Request Operation="x" RecordVersion="two"/>)",
       "code=400, message=", true},
      {"entities", std::string(kXmlType),
       "<!DOCTYPE Request [<!ENTITY a \"aaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;\">]><Request>&b;</Request>",
       "code=400, message=", true},
      {"encoding", std::string(kXmlType),
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><Request/>", "code=400, message=", true},
      {"bare ampersand", std::string(kXmlType),
       "<Request Operation=\"ParkingCheck\">\n<CarNo>A & B</CarNo></Request>",
       "code=400, message=Syntax error: line=2, error=XML syntax error on line 2: invalid "
       "character entity & (no semicolon), internal=",
       true},
      {"undefined entity", std::string(kXmlType),
       "<Request Operation=\"ParkingCheck\"><CarNo>A&nbsp;1</CarNo></Request>",
       "code=400, message=Syntax error: line=1, error=XML syntax error on line 1: invalid "
       "character entity &nbsp;, internal=",
       true},
      {"json", std::string(kJsonType), R"({"Operation": )", "code=400, message=", true},
      {"json type", std::string(kJsonType), R"({"RecordVersion": "2"})",
       "code=400, message=", true},
      {"plain text", "Content-Type: text/plain\r\n", "<Request/>",
       "code=415, message=Unsupported Media Type", false},
      {"no type", "", "<Request/>", "code=415, message=Unsupported Media Type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bad body gives 422 on one path and 400 on the other. The code inside the text is
    // independent of that: an unsupported type says code=415 under either status.
    for (auto [path, status] : {std::pair{"/ParkingCheck", 422}, std::pair{"/ParkInfoPay", 400}}) {
      std::string text = Undecodable(Post(path, c.headers, c.body), status);
      if (c.prefix) {
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        // The cause is attached behind the message.
        EXPECT_NE(text.find(", internal="), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
  }
  EXPECT_TRUE(uc_->checks().empty());
  EXPECT_TRUE(uc_->changes().empty());
  // Each refusal is logged once, at error level, by the handler that refused it.
  EXPECT_EQ(log_.Count({R"("level":"error")", R"("msg":"request error: code=)",
                        R"("func":"api.controller.ParkingCheck")"}),
            std::size(cases));
  EXPECT_EQ(log_.Count({R"("level":"error")", R"("msg":"request error: code=)",
                        R"("func":"api.controller.ParkInfoPay")"}),
            std::size(cases));
}

TEST_F(PartnerApiTest, FormBodiesBindNothing) {
  // The form type is accepted, not answered with 415, but its fields are not read. The body names
  // a valid operation, and still the message shows an empty one.
  Answer a = Post("/ParkingCheck", "Content-Type: application/x-www-form-urlencoded\r\n",
                  "Operation=ParkingCheck&RecordVersion=2&PartnerID=bank1");
  ExpectRefused(a, 400, "ParkingCheckResponse", "invalid operation type []");
}

TEST_F(PartnerApiTest, JsonBodiesBindFieldNamesInAnyCase) {
  uc_->SetCheck(ActiveSession());
  // RecordVersion 3 passes where 1, 0 and -3 are refused elsewhere, so 2 is not the only version
  // accepted. Here the version is a JSON number; as a string it is a decoding error.
  Answer a = Post("/ParkingCheck", kJsonType,
                  R"({"operation":"ParkingCheck","RECORDVERSION":3,"PartnerId":"bank1",)"
                  R"("sessionid":"s","CardUid":"ff01","termid":"t"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Attr("ResultCode"), "1");
  EXPECT_EQ(a.Text("ExternalParkSessionId"), "bank1:s:t");
  ASSERT_EQ(uc_->checks().size(), 1u);
  // The chip is put into upper case here too, as it is for XML requests.
  EXPECT_EQ(uc_->checks()[0].card_uid, "FF01");

  a = Post("/ParkInfoPay", kJsonType,
           R"({"Operation":"ParkInfoPay","RecordVersion":2,"partnerID":"bank2","SessionID":"s",)"
           R"("cardid":" 7 ","TermID":"T","payments":[{"uin":"U1","amount":12,"type":"full",)"
           R"("paymenttype":"TopUpCard","datetime":"2024-03-01T10:15:00Z"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Attr("ResultCode"), "1");
  auto changes = uc_->changes();
  ASSERT_EQ(changes.size(), 1u);
  // Sent as " 7 ", so the card is trimmed whatever format the request came in.
  EXPECT_EQ(changes[0].change.card, "7");
  ASSERT_EQ(changes[0].change.payments.size(), 1u);
  EXPECT_EQ(changes[0].change.payments[0].uin, "U1");
  EXPECT_EQ(changes[0].change.payments[0].amount, 12u);
  EXPECT_EQ(changes[0].change.payments[0].method, PaymentMethod::kTopupCard);
  EXPECT_EQ(changes[0].change.payments[0].date, base::Time::Date(2024, 3, 1, 10, 15, 0, 0, 0));
}

TEST_F(PartnerApiTest, HostileTextsComeBackAsWellFormedXml) {
  // JSON can carry characters XML cannot: the answer must stay readable all the same.
  Answer a =
      Post("/ParkingCheck", kJsonType,
           R"({"Operation":"ParkingCheck]<x>\u0001","RecordVersion":2,"PartnerID":"b\u0001&<"})");
  ExpectRefused(a, 400, "ParkingCheckResponse",
                "invalid operation type [ParkingCheck]<x>\xEF\xBF\xBD]");
  a = Post("/ParkInfoPay", kJsonType,
           R"({"Operation":"ParkInfoPay","RecordVersion":2,"PartnerID":"b\u0001&<"})");
  // This message quotes the identifier, which turns the control character into the four printable
  // characters \x01 before the XML is written. The PartnerId element is not quoted, so there the
  // character is replaced by U+FFFD.
  ExpectRefused(a, 400, "ParkInfoPayResponse", R"(invalid PartnerID "b\x01&<")");
  EXPECT_EQ(a.Text("PartnerId"), "b\xEF\xBF\xBD&<");
}

TEST_F(PartnerApiTest, PrettyAnswersAreIndentedByTwoBlanks) {
  const std::string body =
      CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>");
  Answer compact = Check(body);
  // The parameter works without a value here and as "pretty=1" below.
  Answer pretty = Post("/ParkingCheck?pretty", kXmlType, body);
  // Post() has already cut off the declaration with its newline, so any newline found here would
  // be in the document itself.
  EXPECT_EQ(compact.body.find('\n'), std::string::npos) << compact.body;
  EXPECT_NE(pretty.body.find("\n  <PartnerId>bank1</PartnerId>\n  <CardId>"), std::string::npos)
      << pretty.body;
  // There is no newline after the closing root tag.
  EXPECT_TRUE(pretty.body.ends_with("</AnswerTime>\n</Response>")) << pretty.body;
  ASSERT_TRUE(pretty.declared && pretty.well_formed);
  EXPECT_EQ(pretty.Names(), compact.Names());

  // This request lacks a session and is refused, so the indentation is shown to apply to refusals
  // too.
  Answer pay = Post("/ParkInfoPay?pretty=1", kXmlType, PayRequest("<PartnerId>bank1</PartnerId>"));
  EXPECT_NE(pay.body.find("\n  <PartnerId>bank1</PartnerId>\n  <AnticipatedStopTime>"),
            std::string::npos)
      << pay.body;
}

// The guid of every line of one request, in order; checks the guid is of the documented form.
std::vector<std::string> Guids(const CapturedLog& log, std::string_view message) {
  // Twenty characters from 0-9 and a-v. Static, so the expression is compiled once and not on each
  // call.
  static const std::regex kGuid(R"re("guid":"([0-9a-v]{20})")re");
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.find(message) == std::string::npos) continue;
    std::smatch m;
    // A line whose guid is missing or malformed adds "" instead of being skipped. The result keeps
    // one entry per matching line, and positions in two lists can be compared.
    out.push_back(std::regex_search(line, m, kGuid) ? m[1].str() : "");
  }
  return out;
}

TEST_F(PartnerApiTest, EachRequestLogsUnderAFreshGuidThatReachesTheUsecase) {
  const std::string check =
      CheckRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>");
  // Two identical requests, so a guid derived from the content would repeat and fail the
  // comparison below.
  Check(check);
  Check(check);
  Pay(PayRequest("<PartnerId>bank1</PartnerId><SessionId>s</SessionId><CardId>1</CardId>"));

  auto received = Guids(log_, R"("msg":"receive ParkingCheck request")");
  auto used = Guids(log_, R"("msg":"fake check")");
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_FALSE(received[0].empty());
  EXPECT_NE(received[0], received[1]);
  // The requests ran one after the other, so equal lists mean that each handler line and the use
  // case line of the same request share a guid.
  EXPECT_EQ(received, used);
  auto checks = uc_->checks();
  ASSERT_EQ(checks.size(), 2u);
  // Checks the context itself, not only the log line written through it.
  EXPECT_EQ(checks[0].guid, received[0]);
  EXPECT_EQ(checks[1].guid, received[1]);
  EXPECT_EQ(log_.Count({R"("msg":"receive ParkingCheck request")",
                        R"("func":"api.controller.ParkingCheck")", R"("level":"info")"}),
            2u);

  auto paid = Guids(log_, R"("msg":"receive ParkInfoPay request")");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(Guids(log_, R"("msg":"fake change")"), paid);
  EXPECT_EQ(log_.Count({R"("msg":"receive ParkInfoPay request")",
                        R"("func":"api.controller.ParkInfoPay")"}),
            1u);
  EXPECT_NE(paid[0], received[0]);
  EXPECT_NE(paid[0], received[1]);
}

TEST_F(PartnerApiTest, OnlyPostIsRouted) {
  auto r = tolldesk::testing::Fetch(http_->port(), "GET", "/ParkingCheck");
  ASSERT_TRUE(r.has_value());
  // The path is known but the method is not allowed, hence 405 and not 404.
  EXPECT_EQ(r->status, 405);
  r = tolldesk::testing::Fetch(http_->port(), "GET", "/ParkInfoPay");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
}

}  // namespace
}  // namespace tolldesk::api::controller
