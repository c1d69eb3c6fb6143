// The NATS backend against a real nats-server: delivery, reconnection with the reconnect
// buffer, and connection failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "queue/nats/client.h"
#include "inbox.h"
#include "queue/queue.h"
#include "support/nats/nats_server.h"
#include "test_logger.h"

namespace queue {
namespace {

using std::chrono::seconds;
using tolldesk::testing::CapturedLog;

// A record with its own JSON form, as the service publishes them.
struct Report final : Marshaler {
  std::string id;
  int type = 10;
  base::Result<std::string> MarshalJSON() const override {
    base::JsonWriter w;
    w.BeginObject().Key("id").String(id).Key("type").Int(type).EndObject();
    return w.Take();
  }
};

std::unique_ptr<nats::Client> Connect(const base::Context& ctx, const std::string& url) {
  auto parsed = base::ParseURL(url);
  EXPECT_TRUE(parsed.has_value());
  auto client = nats::Client::New(ctx, *parsed);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return client ? std::move(*client) : nullptr;
}

bool WaitForLog(const CapturedLog& log, std::initializer_list<std::string_view> texts, seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log.Count(texts) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::NatsServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }
  std::unique_ptr<testsupport::NatsServer> server_;
};

TEST_F(NatsTest, SubscriberGetsThePublishedJsonWithTheSubscribedTopic) {
  auto subscriber = Connect(base::Context::Background(), server_->url());
  auto publisher = New(base::Context::Background(), server_->url());
  ASSERT_TRUE(subscriber && publisher.has_value());
  Inbox exact, wildcard;
  ASSERT_TRUE(subscriber->Subscribe(base::Context::Background(), "states", exact.Callback()).ok());
  ASSERT_TRUE(subscriber->Subscribe(base::Context::Background(), "states.*", wildcard.Callback()).ok());
  ASSERT_TRUE(subscriber->Flush().ok());

  Report report;
  report.id = "kiosk-1 <&>";
  ASSERT_TRUE((*publisher)->Publish(base::Context::Background(), "states", report).ok());
  ASSERT_TRUE((*publisher)->Publish(base::Context::Background(), "states.east", RawJson(R"({"x": 1})")).ok());
  // A value without a JSON form is refused and nothing is sent.
  base::Error refused = (*publisher)->Publish(base::Context::Background(), "states", RawJson("{oops"));
  EXPECT_EQ(refused.text(), "json: invalid raw JSON value");
  report.id = "kiosk-2";
  ASSERT_TRUE((*publisher)->Publish(base::Context::Background(), "states", report).ok());

  ASSERT_TRUE(exact.WaitFor(2));
  ASSERT_TRUE(wildcard.WaitFor(1));
  EXPECT_EQ(exact.messages(), (std::vector<Message>{
                                  {"states", "", R"({"id":"kiosk-1 \u003c\u0026\u003e","type":10})"},
                                  {"states", "", R"({"id":"kiosk-2","type":10})"},
                              }));
  EXPECT_EQ(wildcard.messages(), (std::vector<Message>{{"states.*", "", R"({"x":1})"}}));
}

TEST_F(NatsTest, ReconnectsAndDeliversWhatWasPublishedDuringTheOutage) {
  CapturedLog log(clog::Level::kTrace);
  auto client = Connect(log.Context(), server_->url("reconect_buffer_size=1048576"));
  ASSERT_TRUE(client);
  Inbox inbox;
  ASSERT_TRUE(client->Subscribe(base::Context::Background(), "states", inbox.Callback()).ok());
  ASSERT_TRUE(client->Publish(base::Context::Background(), "states", RawJson(R"({"n":0})")).ok());
  ASSERT_TRUE(inbox.WaitFor(1));

  server_->Stop();
  // The server went away in order, so no error is known: the plain line.
  ASSERT_TRUE(WaitForLog(log, {R"("msg":"nats disconnected")", R"("func":"natshelper.DisconnectHandler")"}, seconds(10)));
  for (int n = 1; n <= 5; ++n) {
    std::string body = R"({"n":)" + std::to_string(n) + "}";
    EXPECT_TRUE(client->Publish(base::Context::Background(), "states", RawJson(body)).ok()) << n;
  }
  ASSERT_TRUE(server_->Restart().ok());

  ASSERT_TRUE(WaitForLog(log, {"nats reconnected to nats://" + server_->address(), R"("level":"warning")"}, seconds(15)));
  ASSERT_TRUE(inbox.WaitFor(6));
  std::vector<std::string> bodies;
  for (const auto& m : inbox.messages()) bodies.push_back(m.data);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})",
                                              R"({"n":5})"}));

  EXPECT_TRUE(client->Close().ok());
  EXPECT_EQ(log.Count({R"("msg":"connection closed")", R"("func":"natshelper.ClosedHandler")"}), 1u);
  // A closed client refuses publications with the library's error; a second Close is harmless.
  EXPECT_FALSE(client->Publish(base::Context::Background(), "states", RawJson("{}")).ok());
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(NatsTest, PublicationsBeyondTheReconnectBufferAreRefused) {
  auto client = Connect(base::Context::Background(), server_->url("reconect_buffer_size=1024"));
  ASSERT_TRUE(client);
  server_->Stop();
  const std::string big = R"({"pad":")" + std::string(600, 'x') + R"("})";
  // Until the library notices the loss a publication may still go to the dead socket; once it
  // reconnects, the buffer's limit applies.
  base::Error err;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!err && std::chrono::steady_clock::now() < deadline) {
    err = client->Publish(base::Context::Background(), "states", RawJson(big));
    if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(err.text(), "nats: Insufficient Buffer");
}

TEST(NatsConnectTest, FirstConnectionFailureIsReturned) {
  auto server = testsupport::NatsServer::Start();
  ASSERT_TRUE(server.has_value());
  const std::string url = (*server)->url();
  (*server)->Stop();
  auto q = New(base::Context::Background(), url);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().text().find("nats: "), std::string::npos) << q.error().text();
}

// A queue URL may name several servers: the client starts when any of them answers.
TEST(NatsConnectTest, AnyServerOfTheListedOnesWillDo) {
  auto down = testsupport::NatsServer::Start();
  auto up = testsupport::NatsServer::Start();
  ASSERT_TRUE(down.has_value() && up.has_value());
  (*down)->Stop();
  const std::string url = "nats://" + (*down)->address() + "," + (*up)->address();
  auto subscriber = Connect(base::Context::Background(), (*up)->url());
  ASSERT_NE(subscriber, nullptr);
  Inbox inbox;
  ASSERT_TRUE(subscriber->Subscribe(base::Context::Background(), "states", inbox.Callback()).ok());
  ASSERT_TRUE(subscriber->Flush().ok());
  auto publisher = Connect(base::Context::Background(), url);
  ASSERT_NE(publisher, nullptr);
  ASSERT_TRUE(publisher->Publish(base::Context::Background(), "states", RawJson(R"({"n":1})")).ok());
  EXPECT_TRUE(inbox.WaitFor(1)) << "nothing arrived through the listed server that runs";
}

}  // namespace
}  // namespace queue
