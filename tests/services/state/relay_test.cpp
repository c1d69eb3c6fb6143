// The relay as the service runs it: the real HTTP server, the controller, use case and
// repository, and a real nats-server with a subscriber on "states".
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"
#include "queue/nats/client.h"
#include "services/state/controller/controller.h"
#include "services/state/repository/repository.h"
#include "services/state/usecase/usecase.h"
#include "support/nats/nats_server.h"
#include "test_http.h"
#include "test_logger.h"

namespace tolldesk::state {
namespace {

using std::chrono::seconds;
using tolldesk::testing::CapturedLog;
using tolldesk::testing::Fetch;

// The same report as the JSON text below, in XML, so both can be held against one expected
// message. The error text carries an escaped ampersand and angle brackets, and the date ends in
// ".500", so unescaping and date formatting are exercised as well.
constexpr std::string_view kXmlReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<message>
  <id>kiosk-7</id>
  <state>
    <date>2024-03-05T10:20:30.500+03:00</date>
    <error>printer &amp; &lt;jam&gt;</error>
    <summary>2</summary>
    <cash>
      <full>1</full>
      <box denomination="100"><count>5</count><amount>500</amount></box>
      <rolls>
        <roll denomination="10"><count>3</count><amount>30</amount></roll>
        <roll denomination="50"><count>2</count><amount>100</amount></roll>
      </rolls>
    </cash>
  </state>
</message>)";

constexpr std::string_view kJsonReport = R"({
  "id": "kiosk-7",
  "state": {
    "date": "2024-03-05T10:20:30.500+03:00",
    "error": "printer & <jam>",
    "summary": 2,
    "cash": {
      "full": 1,
      "box": {"denomination": 100, "count": 5, "amount": 500},
      "rolls": [{"denomination": 10, "count": 3, "amount": 30}, {"denomination": 50, "count": 2, "amount": 100}]
    }
  }
})";

constexpr std::string_view kPublished =
    R"({"id":"kiosk-7","type":10,"state":{"date":"2024-03-05T10:20:30.5+03:00",)"
    R"("error":"printer \u0026 \u003cjam\u003e","summary":2,"cash":{"full":1,)"
    R"("box":{"denomination":100,"count":5,"amount":500},)"
    R"("rolls":[{"denomination":10,"count":3,"amount":30},{"denomination":50,"count":2,"amount":100}]}}})";

// What is left when nothing was bound: "id", "type", "date", "cash" and "box" are written even
// when empty, while a zero "error", "summary", "full" or "rolls" is dropped.
constexpr std::string_view kEmptyPublished =
    R"({"id":"","type":10,"state":{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}})";

constexpr std::string_view kXmlType = "Content-Type: application/xml\r\n";
constexpr std::string_view kJsonType = "Content-Type: application/json; charset=UTF-8\r\n";

// Each test gets its own nats-server, log, repository and HTTP server. A test posts over HTTP with
// Post and reads what came out of the queue with Next, so it checks the answer and the published
// message separately.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::NatsServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    nats_ = std::move(*server);
    auto url = base::ParseURL(nats_->url());
    // Two connections, so that a test can close the publishing one and leave the subscriber alone.
    auto subscriber = queue::nats::Client::New(base::Context::Background(), *url);
    auto publisher = queue::nats::Client::New(base::Context::Background(), *url);
    ASSERT_TRUE(subscriber.has_value() && publisher.has_value());
    subscriber_ = std::move(*subscriber);
    queue_ = std::shared_ptr<queue::nats::Client>(std::move(*publisher));
    // The callback may run on a thread other than the test's, so it appends under the mutex and
    // then wakes a waiting Next.
    ASSERT_TRUE(subscriber_
                    ->Subscribe(base::Context::Background(), "states",
                                [this](const base::Context&, const queue::Message& m) {
                                  std::lock_guard lock(mu_);
                                  received_.push_back(m);
                                  cv_.notify_all();
                                })
                    .ok());
    // The subscription is sent on one connection and reports on another, and NATS does not keep
    // messages for later subscribers. The flush waits until the server has handled the
    // subscription; without it the first report could be lost.
    ASSERT_TRUE(subscriber_->Flush().ok());

    // Taken before the repository and the server are built, since both get this context and their
    // log lines must land in the captured log.
    ctx_ = log_.Context();
    // One publisher keeps the reports in the order they were accepted, so that "nothing was
    // published" shows as the next report arriving first.
    auto repo = std::make_shared<repository::Repository>(ctx_, queue_,
                                                         repository::Options{.publishers = 1});
    repo_ = repo;
    Serve({});
  }

  // The route on a fresh server, with reports taken only from `sources`.
  void Serve(controller::Sources sources) {
    // Replaces only the HTTP side. The repository, its queue and the received messages live on, so
    // a test that calls Serve several times still sees one continuous sequence of messages.
    if (http_) http_->Stop();
    http_ = std::make_unique<http::Server>(ctx_);
    controller::New(ctx_, *http_, std::make_shared<usecase::Usecase>(repo_), std::move(sources));
    // Port 0 lets the system choose a free port. It can differ after each call, which is why Post
    // asks the server for its port on every request.
    ASSERT_TRUE(http_->Start(0).ok());
  }

  void TearDown() override {
    // The server may be null here, because GoogleTest runs TearDown even when an assertion in
    // SetUp failed early. It is stopped before the fixture lets go of the repository that its
    // handlers use.
    if (http_) http_->Stop();
    repo_.reset();
  }

  // The headers are raw lines, each ending in "\r\n"; an empty string sends no extra header.
  std::optional<testing::Response> Post(std::string_view headers, std::string_view body) {
    return Fetch(http_->port(), "POST", "/state", std::string(headers), std::string(body));
  }

  // The next published message, in arrival order.
  std::optional<queue::Message> Next() {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a message that arrived earlier is returned at
    // once. With two received and one taken it holds immediately, and the result is received_[1].
    // After ten seconds without a new message the result is empty.
    if (!cv_.wait_for(lock, seconds(10), [&] { return received_.size() > taken_; }))
      return std::nullopt;
    return received_[taken_++];
  }

  // The assertion guards the dereferences below. When it fails it leaves only this helper, and the
  // calling test goes on.
  static void ExpectOk(const std::optional<testing::Response>& r) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "OK");
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=UTF-8");
  }

  CapturedLog log_{clog::Level::kInfo};
  base::Context ctx_;
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<queue::nats::Client> subscriber_;
  // Shared with the repository, so closing it here cuts off the service's own publishing.
  std::shared_ptr<queue::nats::Client> queue_;
  std::shared_ptr<repository::Repository> repo_;
  std::unique_ptr<http::Server> http_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<queue::Message> received_;  // guarded by mu_
  size_t taken_ = 0;                      // guarded by mu_
};

TEST_F(RelayTest, XmlAndJsonReportsArePublishedAlike) {
  ExpectOk(Post(kXmlType, kXmlReport));
  auto first = Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->topic, "states");
  // No reply subject: the relay publishes and does not ask for an answer.
  EXPECT_EQ(first->reply, "");
  EXPECT_EQ(first->data, kPublished);

  ExpectOk(Post(kJsonType, kJsonReport));
  auto second = Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, kPublished);

  // "text/xml" chooses XML as well, and the JSON key of the state may be written in any case.
  std::string upper(kJsonReport);
  // The 7 is the length of "state" with its two quotes; the search includes the quotes so that it
  // finds the key and not the word inside some other text.
  upper.replace(upper.find("\"state\""), 7, "\"STATE\"");
  ExpectOk(Post("Content-Type: text/xml\r\n", kXmlReport));
  ExpectOk(Post(kJsonType, upper));
  for (int i = 0; i < 2; ++i) {
    auto m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, kPublished);
  }
  // Four reports were posted, so four such lines are expected, each carrying a guid.
  EXPECT_EQ(log_.Count({R"("msg":"receive state request")", R"("func":"state.controller.handler")",
                        R"("guid":")"}),
            4u);
}

// An empty body is accepted with or without a content type. Form bodies are accepted too, but
// their fields are not bound: "id=kiosk-7" is sent and "id" is still published empty.
TEST_F(RelayTest, EmptyAndFormBodiesPublishAnEmptyReport) {
  ExpectOk(Post("", ""));
  ExpectOk(Post(kXmlType, ""));
  ExpectOk(Post("Content-Type: application/x-www-form-urlencoded\r\n", "id=kiosk-7&summary=2"));
  ExpectOk(Post("Content-Type: multipart/form-data; boundary=x\r\n",
                "--x\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nkiosk-7\r\n--x--\r\n"));
  for (int i = 0; i < 4; ++i) {
    auto m = Next();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->data, kEmptyPublished) << i;
  }
}

TEST_F(RelayTest, ZeroFieldsAreLeftOutAndAMissingDateIsTheZeroInstant) {
  ExpectOk(Post(kXmlType, R"(<message><id>k</id><state><summary>0</summary><error></error>)"
                          R"(<cash><full>0</full><box/><rolls></rolls></cash></state></message>)"));
  ExpectOk(Post(
      kJsonType,
      R"({"id":"k","state":{"summary":0,"error":"","cash":{"full":0,"rolls":[]},"date":null}})"));
  // Both formats must give the same text: the explicit zeros, empty strings and empty lists
  // vanish, and the null date in JSON equals the date absent from XML.
  for (int i = 0; i < 2; ++i) {
    auto m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data,
              R"({"id":"k","type":10,"state":{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}})");
  }
  // Codes and amounts are relayed as they come, whatever they are.
  ExpectOk(
      Post(kXmlType,
           R"(<message><state><date>2024-01-01T00:00:00Z</date><summary> 9 </summary>)"
           R"(<cash><box denomination="-5"><count>-1</count></box></cash></state></message>)"));
  auto m = Next();
  ASSERT_TRUE(m.has_value());
  // Blanks around the 9 are trimmed, the negative numbers pass unchanged, and the absent amount is
  // left out as zero.
  EXPECT_EQ(m->data, R"({"id":"","type":10,"state":{"date":"2024-01-01T00:00:00Z","summary":9,)"
                     R"("cash":{"box":{"denomination":-5,"count":-1}}}})");
}

TEST_F(RelayTest, TextInSeveralPiecesIsReadWhole) {
  // Character data around CDATA and nested elements counts; the nested elements' own text
  // does not.
  ExpectOk(Post(kXmlType,
                R"(<message><id>k<x>ignored</x>-1</id><state>)"
                R"(<error>jam <![CDATA[<in>]]> &amp; <b>ignored</b>more</error>)"
                R"(<summary>1<![CDATA[2]]></summary><cash><full> <!-- note -->3 </full></cash>)"
                R"(</state></message>)"));
  auto m = Next();
  ASSERT_TRUE(m.has_value());
  // The pieces join in document order: "k" and "-1" give "k-1", and "1" and "2" give 12, not 3. In
  // "full" the comment is skipped and the blanks are trimmed, leaving 3.
  EXPECT_EQ(
      m->data,
      R"({"id":"k-1","type":10,"state":{"date":"0001-01-01T00:00:00Z",)"
      R"("error":"jam \u003cin\u003e \u0026 more","summary":12,"cash":{"full":3,"box":{}}}})");
}

TEST_F(RelayTest, XmlAsItMayBeWrittenIsRead) {
  struct Case {
    std::string name;
    std::string body;
    std::string state;  // the published state from "error" on
  };
  // Other letters are published as plain UTF-8, unlike the escaped "&", "<" and ">". In the last
  // case the empty count is read as zero and so left out, while the blanks around the denomination
  // are ignored.
  const std::vector<Case> cases = {
      {"predefined entities",
       "<message><state><error>&lt;a&gt; &amp; &quot;b&quot; "
       "&apos;c&apos;</error></state></message>",
       R"("error":"\u003ca\u003e \u0026 \"b\" 'c'","cash":{"box":{}}})"},
      {"character references",
       "<message><state><error>caf&#233; &#xE9;&#x1F697;</error></state></message>",
       R"("error":"café é🚗","cash":{"box":{}}})"},
      {"utf-8 declared in lower case, byte order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><message><state><error>\u043e\u043a"
       "</error></state></message>",
       R"("error":"ок","cash":{"box":{}}})"},
      {"numbers with blanks around, empty numbers",
       "<message><state><summary>\t2\n</summary><cash><box denomination=\" 5 \"><count></count>"
       "</box></cash></state></message>",
       R"("summary":2,"cash":{"box":{"denomination":5}}})"},
  };
  // All are posted first and read back afterwards, so matching a message to its case relies on the
  // single publisher keeping the order.
  for (const auto& c : cases) ExpectOk(Post(kXmlType, c.body));
  for (const auto& c : cases) {
    auto m = Next();
    ASSERT_TRUE(m.has_value()) << c.name;
    // Each case's text already closes the state object; the last brace closes the message.
    EXPECT_EQ(m->data,
              R"({"id":"","type":10,"state":{"date":"0001-01-01T00:00:00Z",)" + c.state + "}")
        << c.name;
  }
}

TEST_F(RelayTest, UnbindableBodiesAreAnswered400AndNotPublished) {
  // The first text opens 1 + 40 = 41 levels and never closes them, so the expected depth error
  // must come before the end of the input is missed. The second has 1 + 20000 = 20001 elements,
  // one over the limit, yet at about 100 KB stays well below the body size limit.
  std::string deep = "<message>", many = "<message>";
  for (int i = 0; i < 40; ++i) deep += "<state>";
  for (int i = 0; i < 20000; ++i) many += "<id/>";
  many += "</message>";
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    std::string error;  // part of the answered text
  };
  const std::vector<Case> cases = {
      {"plain text", "Content-Type: text/plain\r\n", "kiosk-7 OK", "Unsupported Media Type"},
      {"no content type", "", "<message/>", "Unsupported Media Type"},
      {"wrong root", std::string(kXmlType), "<msg><id>x</id></msg>",
       "expected element type &lt;message&gt;"},
      {"broken xml", std::string(kXmlType), "<message><id>x</message>", "XML syntax error"},
      {"xml summary name", std::string(kXmlType),
       "<message><state><summary>WARNING</summary></state></message>",
       R"(strconv.ParseInt: parsing "WARNING": invalid syntax)"},
      {"json summary name", std::string(kJsonType), R"({"state":{"summary":"WARNING"}})",
       "code=400"},
      {"xml date without zone", std::string(kXmlType),
       "<message><state><date>2024-03-05T10:20:30</date></state></message>", "code=400"},
      {"json date without zone", std::string(kJsonType),
       R"({"state":{"date":"2024-03-05T10:20:30"}})", "code=400"},
      {"empty date element", std::string(kXmlType),
       "<message><state><date></date></state></message>", "code=400"},
      {"count as text", std::string(kXmlType),
       R"(<message><state><cash><rolls><roll denomination="ten"/></rolls></cash></state></message>)",
       "code=400"},
      // Blanks alone are no number (an empty element is zero).
      {"blank count", std::string(kXmlType),
       "<message><state><cash><box><count> </count></box></cash></state></message>",
       R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"blank summary", std::string(kXmlType),
       "<message><state><summary>\n</summary></state></message>", "invalid syntax"},
      // Bytes that are UTF-8 as well, but would mean other letters in the declared encoding.
      {"windows-1251 declared", std::string(kXmlType),
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><message><id>\xD0\xBE</id></message>",
       R"(encoding "windows-1251" is not supported)"},
      {"invalid utf-8", std::string(kXmlType), "<message>\n<id>kiosk\xC3\x28</id></message>",
       "XML syntax error on line 2: invalid UTF-8"},
      {"control character", std::string(kXmlType),
       "<message><state><error>jam\x07</error></state></message>", "illegal character code U+0007"},
      {"control character by reference", std::string(kXmlType),
       "<message><state><error>jam&#7;</error></state></message>", "illegal character code U+0007"},
      {"bare ampersand", std::string(kXmlType),
       "<message><state><error>paper & ink</error></state></message>",
       "invalid character entity &amp; (no semicolon)"},
      {"undefined entity", std::string(kXmlType), "<message><id>kiosk&nbsp;7</id></message>",
       "invalid character entity &amp;nbsp;"},
      {"document type", std::string(kXmlType),
       "<!DOCTYPE message [<!ENTITY k \"kiosk\">]><message><id>&k;</id></message>",
       "document type declarations are not accepted"},
      {"broken json", std::string(kJsonType), R"({"id":)", "code=400"},
      // Refused before a tree of them is built.
      {"deep xml", std::string(kXmlType), deep, "nested deeper than 32 levels"},
      {"many elements", std::string(kXmlType), many, "more than 20000 elements and attributes"},
      {"huge", std::string(kJsonType), std::string((1 << 20) + 1, ' '),
       "exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.headers, c.body);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    // The error is answered as an XML string whatever the request's format was, JSON included.
    EXPECT_EQ(r->Header("content-type"), "application/xml; charset=UTF-8") << c.name;
    EXPECT_TRUE(r->body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<string>"))
        << c.name << ": " << r->body;
    EXPECT_TRUE(r->body.ends_with("</string>")) << c.name << ": " << r->body;
    EXPECT_NE(r->body.find(c.error), std::string::npos) << c.name << ": " << r->body;
  }
  // One error line per refused request, no more and no fewer.
  EXPECT_EQ(log_.Count({R"("msg":"request error: )", R"("level":"error")",
                        R"("func":"state.controller.handler")"}),
            cases.size());

  // Nothing of the above reached the queue: the next report is the first message there.
  ExpectOk(Post(kXmlType, kXmlReport));
  auto m = Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, kPublished);
}

// Pay stations report from their own network: a report from elsewhere is refused, and a
// forwarded address counts only from a trusted proxy.
TEST_F(RelayTest, ReportsFromOutsideTheStationsSourcesAreRefusedAndNotPublished) {
  // The first set holds the addresses that may report, the second the proxies whose forwarded
  // address is believed. With no proxy trusted, the header changes nothing: both posts are judged,
  // and named in the answer, as 127.0.0.1.
  Serve({*auth::AddressSet::Parse({"10.1.0.0/16"}), {}});
  for (const std::string& headers :
       {std::string(kXmlType), std::string(kXmlType) + "X-Forwarded-For: 10.1.2.3\r\n"}) {
    auto r = Post(headers, kXmlReport);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(r->body.find("state reports from 127.0.0.1 are not allowed"), std::string::npos)
        << r->body;
  }
  Serve({*auth::AddressSet::Parse({"10.1.0.0/16"}), *auth::AddressSet::Parse({"127.0.0.1"})});
  ExpectOk(Post(std::string(kXmlType) + "X-Forwarded-For: 10.1.2.3\r\n", kXmlReport));
  // Here the connecting address itself is allowed, without any forwarding.
  Serve({*auth::AddressSet::Parse({"127.0.0.0/8"}), {}});
  ExpectOk(Post(kXmlType, kXmlReport));
  ExpectOk(Post(kXmlType, "<message><id>last</id></message>"));
  // Only the accepted reports reached the queue, in order: the last one is the third message.
  for (int i = 0; i < 2; ++i) {
    auto m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, kPublished);
  }
  // The refused posts carried the same report as the accepted ones, so a leaked one would look
  // right in the loop above. It would, however, push the "last" report back and fail here.
  auto last = Next();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->data.find("last"), std::string::npos) << last->data;
}

TEST_F(RelayTest, DeadQueueStillAnswersOkAndLogsOneErrorWithTheGuid) {
  // Only the publisher is closed. The request must still be answered OK, as the outcome of
  // publishing does not reach the sender.
  queue_->Close();
  ExpectOk(Post(kXmlType, kXmlReport));

  // The error may be logged after the answer has been sent, so the test polls for it for up to ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (log_.Count({"state publish queue error"}) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The request's guid, as its first line shows it.
  std::string guid;
  for (const auto& line : log_.Lines()) {
    if (line.find("receive state request") == std::string::npos) continue;
    auto at = line.find(R"("guid":")");
    ASSERT_NE(at, std::string::npos);
    // The 8 is the length of "guid":" with its quotes and colon, so the text starts right after
    // the opening quote and runs to the next one. With the key at 40 and the closing quote at 84,
    // the length is 84 - 40 - 8 = 36.
    guid = line.substr(at + 8, line.find('"', at + 8) - at - 8);
  }
  ASSERT_FALSE(guid.empty());
  // Matching on the guid shows that the failure can be traced back to the request that caused it.
  EXPECT_EQ(log_.Count({R"("msg":"state publish queue error: )", R"("level":"error")",
                        R"("func":"state.repository.Publish")", R"("guid":")" + guid + R"(")"}),
            1u);
  // Counted again without the guid, so that a second error line under another guid or none would
  // be noticed.
  EXPECT_EQ(log_.Count({"state publish queue error"}), 1u);
}

}  // namespace
}  // namespace tolldesk::state
