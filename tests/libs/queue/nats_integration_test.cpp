// The NATS backend against a real nats-server: delivery, reconnection with the reconnect
// buffer, connection failures, and a cluster losing the node the client uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "queue/nats/client.h"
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

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitForLog(const CapturedLog& log, std::initializer_list<std::string_view> texts,
                seconds timeout) {
  return WaitUntil([&] { return log.Count(texts) > 0; }, timeout);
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
  ASSERT_TRUE(
      subscriber->Subscribe(base::Context::Background(), "states.*", wildcard.Callback()).ok());
  ASSERT_TRUE(subscriber->Flush().ok());

  Report report;
  report.id = "kiosk-1 <&>";
  ASSERT_TRUE((*publisher)->Publish(base::Context::Background(), "states", report).ok());
  ASSERT_TRUE((*publisher)
                  ->Publish(base::Context::Background(), "states.east", RawJson(R"({"x": 1})"))
                  .ok());
  // A value without a JSON form is refused and nothing is sent.
  base::Error refused =
      (*publisher)->Publish(base::Context::Background(), "states", RawJson("{oops"));
  EXPECT_EQ(refused.text(), "json: invalid raw JSON value");
  report.id = "kiosk-2";
  ASSERT_TRUE((*publisher)->Publish(base::Context::Background(), "states", report).ok());

  ASSERT_TRUE(exact.WaitFor(2));
  ASSERT_TRUE(wildcard.WaitFor(1));
  EXPECT_EQ(exact.messages(),
            (std::vector<Message>{
                {"states", "", R"({"id":"kiosk-1 \u003c\u0026\u003e","type":10})"},
                {"states", "", R"({"id":"kiosk-2","type":10})"},
            }));
  EXPECT_EQ(wildcard.messages(), (std::vector<Message>{{"states.*", "", R"({"x":1})"}}));
  const QueueStats stats = (*publisher)->stats();
  EXPECT_EQ(stats.publishes, 4u);
  EXPECT_EQ(stats.publish_failures, 1u);
  EXPECT_EQ(stats.reconnects, 0u);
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
  ASSERT_TRUE(
      WaitForLog(log, {R"("msg":"nats disconnected")", R"("func":"natshelper.DisconnectHandler")"},
                 seconds(10)));
  for (int n = 1; n <= 5; ++n) {
    std::string body = R"({"n":)" + std::to_string(n) + "}";
    EXPECT_TRUE(client->Publish(base::Context::Background(), "states", RawJson(body)).ok()) << n;
  }
  ASSERT_TRUE(server_->Restart().ok());

  ASSERT_TRUE(
      WaitForLog(log, {"nats reconnected to nats://" + server_->address(), R"("level":"warning")"},
                 seconds(15)));
  ASSERT_TRUE(inbox.WaitFor(6));
  std::vector<std::string> bodies;
  for (const auto& m : inbox.messages()) bodies.push_back(m.data);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})",
                                              R"({"n":3})", R"({"n":4})", R"({"n":5})"}));
  // Held in the reconnect buffer while the server was away, the publications succeeded.
  QueueStats stats = client->stats();
  EXPECT_EQ(stats.publishes, 6u);
  EXPECT_EQ(stats.publish_failures, 0u);
  EXPECT_EQ(stats.reconnects, 1u);

  EXPECT_TRUE(client->Close().ok());
  EXPECT_EQ(log.Count({R"("msg":"connection closed")", R"("func":"natshelper.ClosedHandler")"}),
            1u);
  // A closed client refuses publications with the library's error; a second Close is harmless.
  EXPECT_FALSE(client->Publish(base::Context::Background(), "states", RawJson("{}")).ok());
  EXPECT_TRUE(client->Close().ok());
  stats = client->stats();
  EXPECT_EQ(stats.publishes, 7u);
  EXPECT_EQ(stats.publish_failures, 1u);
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
  ASSERT_TRUE(
      publisher->Publish(base::Context::Background(), "states", RawJson(R"({"n":1})")).ok());
  EXPECT_TRUE(inbox.WaitFor(1)) << "nothing arrived through the listed server that runs";
}

// Small state reports published one after another from a thread of its own, as a kiosk's
// state reports go out, each with its sequence number; remembers which ones the client
// accepted.
class ReportLoad {
 public:
  ReportLoad(Queuer& publisher, std::string topic)
      : topic_(std::move(topic)), thread_([this, &publisher] { Run(publisher); }) {}
  ~ReportLoad() { Stop(); }
  ReportLoad(const ReportLoad&) = delete;
  ReportLoad& operator=(const ReportLoad&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Reports handed to Publish so far, accepted or not.
  int attempted() const { return attempted_; }
  int accepted_count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(accepted_.size());
  }
  // The sequence numbers of the accepted reports, in publication order.
  std::vector<int> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  static std::string Body(int seq) {
    return R"({"id":"kiosk-)" + std::to_string(seq % 40) + R"(","seq":)" + std::to_string(seq) +
           R"(,"state":"online","lane":2})";
  }
  // The sequence number in a report's body; -1 for a body without one.
  static int Seq(std::string_view body) {
    constexpr std::string_view kKey = R"("seq":)";
    const size_t at = body.find(kKey);
    int seq = -1;
    if (at != std::string_view::npos) {
      std::from_chars(body.data() + at + kKey.size(), body.data() + body.size(), seq);
    }
    return seq;
  }

 private:
  void Run(Queuer& publisher) {
    for (int seq = 0; !stop_; ++seq) {
      base::Error err = publisher.Publish(base::Context::Background(), topic_, RawJson(Body(seq)));
      {
        std::lock_guard lock(mu_);
        if (err) {
          refusals_.push_back(std::to_string(seq) + ": " + err.text());
        } else {
          accepted_.push_back(seq);
        }
      }
      attempted_ = seq + 1;
      // A steady stream of about a thousand a second, so that a kill lands in its middle and
      // the outage is bridged by the reconnect buffer, not by a burst that overflows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::string topic_;
  std::atomic<bool> stop_{false};
  std::atomic<int> attempted_{0};
  std::mutex mu_;
  std::vector<int> accepted_;          // guarded by mu_
  std::vector<std::string> refusals_;  // guarded by mu_
  std::thread thread_;                 // last: starts once the rest exists
};

// The first numbers of a list, for a failure message.
std::string Head(const std::vector<int>& seqs, size_t n = 20) {
  std::string out;
  for (size_t i = 0; i < seqs.size() && i < n; ++i) {
    out += (i > 0 ? " " : "") + std::to_string(seqs[i]);
  }
  if (seqs.size() > n) out += " ...";
  return out;
}

// The queue URL names the three nodes of a cluster. The client starts while the first is down;
// when the node it publishes to is killed in the middle of a stream of reports, it moves on to
// the node that is left, and the reports reach a subscriber there in publication order. NATS
// delivers at most once: the reports the library had written to the killed node's socket, or
// still held for it when it saw the connection reset, die with the node. Only those may be
// missing, never one handed over after the loss was noticed.
TEST(NatsClusterTest, PublisherSurvivesTheLossOfItsNodeAndLosesOnlyWhatTheNodeHeld) {
  auto cluster = testsupport::NatsServer::StartCluster(3);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().text();
  std::vector<std::unique_ptr<testsupport::NatsServer>>& nodes = *cluster;
  nodes[0]->Stop();

  CapturedLog log(clog::Level::kInfo);
  auto publisher = Connect(log.Context(), "nats://" + nodes[0]->address() + "," +
                                              nodes[1]->address() + "," + nodes[2]->address());
  ASSERT_NE(publisher, nullptr) << "the client must start while one listed node is down";

  // The client picks among the listed servers at random; the nodes' own count of clients tells
  // which one it took. The subscriber goes to the other running node, which survives.
  testsupport::NatsServer* used = nullptr;
  testsupport::NatsServer* survivor = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int first = nodes[1]->Connections(), second = nodes[2]->Connections();
        if (first + second != 1) return false;
        used = first == 1 ? nodes[1].get() : nodes[2].get();
        survivor = first == 1 ? nodes[2].get() : nodes[1].get();
        return true;
      },
      seconds(10)));

  Inbox inbox, probes;
  auto subscriber = Connect(base::Context::Background(), survivor->url());
  ASSERT_NE(subscriber, nullptr);
  ASSERT_TRUE(subscriber->Subscribe(base::Context::Background(), "states", inbox.Callback()).ok());
  ASSERT_TRUE(subscriber->Subscribe(base::Context::Background(), "probes", probes.Callback()).ok());
  ASSERT_TRUE(subscriber->Flush().ok());
  // The subscriptions reach the publisher's node over the route in the order they were made: a
  // probe that arrives shows that the reports' topic is known there too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return publisher->Publish(base::Context::Background(), "probes", RawJson("{}")).ok() &&
               probes.WaitFor(1, std::chrono::milliseconds(100));
      },
      seconds(10)));

  ReportLoad load(*publisher, "states");
  ASSERT_TRUE(inbox.WaitFor(500, seconds(30))) << "reports do not flow through the cluster";
  used->Kill();
  const int killed_at = load.attempted();
  ASSERT_TRUE(WaitForLog(log, {"nats reconnected to " + survivor->url()}, seconds(30)))
      << "the publisher did not move to the surviving node";
  const int reconnected_at = load.attempted();
  const int accepted_then = load.accepted_count();
  ASSERT_TRUE(WaitUntil([&] { return load.accepted_count() >= accepted_then + 500; }, seconds(30)));
  load.Stop();
  ASSERT_TRUE(publisher->Flush().ok());

  const std::vector<int> accepted = load.accepted();
  // Nothing is resent, so a lost report leaves the count short: the wait then runs out and the
  // comparison names what is missing.
  inbox.WaitFor(accepted.size(), seconds(10));
  std::vector<int> received;
  for (const Message& m : inbox.messages()) received.push_back(ReportLoad::Seq(m.data));
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
              std::adjacent_find(received.begin(), received.end()) == received.end())
      << "reports arrived out of order or twice: " << Head(received, 50);
  std::sort(received.begin(), received.end());
  std::vector<int> missing, unexpected;
  std::set_difference(accepted.begin(), accepted.end(), received.begin(), received.end(),
                      std::back_inserter(missing));
  std::set_difference(received.begin(), received.end(), accepted.begin(), accepted.end(),
                      std::back_inserter(unexpected));
  // At a thousand a second, 50 reports are the last 50 ms before the kill.
  const auto held_by_the_node = [&](int seq) {
    return seq >= killed_at - 50 && seq <= reconnected_at;
  };
  EXPECT_TRUE(missing.size() <= 50 && std::all_of(missing.begin(), missing.end(), held_by_the_node))
      << missing.size() << " of " << accepted.size()
      << " accepted reports never arrived: " << Head(missing)
      << "; the node was killed after report " << killed_at
      << " was handed over, the reconnect was seen after report " << reconnected_at;
  EXPECT_TRUE(unexpected.empty()) << "refused reports arrived: " << Head(unexpected);
  EXPECT_EQ(load.refusals().size(), 0u) << load.refusals().front();
}

}  // namespace
}  // namespace queue
