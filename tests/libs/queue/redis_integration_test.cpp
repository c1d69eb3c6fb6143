// The Redis backend against a real redis-server (and Sentinel): publication, subscription and
// the end of a subscription with its context.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "queue/queue.h"
#include "queue/redis/client.h"
#include "support/redis/redis_server.h"

namespace queue {
namespace {

using std::chrono::seconds;

// Waits until the server counts `n` subscribers of `channel` (subscriptions complete in the
// background).
bool WaitForSubscribers(const std::string& address, const std::string& channel, int n) {
  // The steady clock keeps the ten second limit independent of changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // For channel "states" and n = 2 the reply has to read exactly "states 2". A higher count does
  // not match either, so `n` must be the full number of subscribers.
  const std::string want = channel + " " + std::to_string(n);
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = testsupport::RawCommand(address, {"PUBSUB", "NUMSUB", channel});
    // A failed command counts as "not yet" and is tried again until the deadline.
    if (reply && *reply == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives each test a server and a queue of its own, so counters and subscriptions start from
// nothing. A failed ASSERT in SetUp keeps the test body from running with null pointers.
class RedisQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    auto q = New(base::Context::Background(), server_->url());
    ASSERT_TRUE(q.has_value()) << q.error().text();
    queue_ = std::move(*q);
  }
  // Members are destroyed in reverse order: the queue goes first, while its server still exists.
  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<Queuer> queue_;
};

TEST_F(RedisQueueTest, PublishWithoutSubscribersSucceeds) {
  // Redis answers PUBLISH with the number of receivers; zero of them is still a success.
  EXPECT_TRUE(
      queue_->Publish(base::Context::Background(), "states", RawJson(R"({"id":"a"})")).ok());
  EXPECT_EQ(queue_->Publish(base::Context::Background(), "states", RawJson("{oops")).text(),
            "json: invalid raw JSON value");
}

TEST_F(RedisQueueTest, SubscriberReceivesThePayloadUntilItsContextEnds) {
  // Only the first subscription gets a context that can be cancelled; the second one stays as the
  // witness that messages keep flowing.
  auto [early_ctx, cancel_early] = base::WithCancel(base::Context::Background());
  Inbox early, late;
  ASSERT_TRUE(queue_->Subscribe(early_ctx, "states", early.Callback()).ok());
  ASSERT_TRUE(queue_->Subscribe(base::Context::Background(), "states", late.Callback()).ok());
  // Redis does not keep messages for later subscribers, so publishing before both subscriptions
  // are counted could lose the first message for one of them.
  ASSERT_TRUE(WaitForSubscribers(server_->address(), "states", 2));

  const std::string first =
      R"({"id":"dev-1","type":10,"state":{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}})";
  ASSERT_TRUE(queue_->Publish(base::Context::Background(), "states", RawJson(first)).ok());
  ASSERT_TRUE(early.WaitFor(1));
  ASSERT_TRUE(late.WaitFor(1));
  EXPECT_EQ(early.messages().front(), (Message{"states", "", first}));

  // The late inbox serves as the signal: once it holds the second message, the publication has
  // gone through, and the early inbox must still hold one.
  cancel_early();
  ASSERT_TRUE(queue_->Publish(base::Context::Background(), "states", RawJson(R"({"n":2})")).ok());
  ASSERT_TRUE(late.WaitFor(2));
  EXPECT_EQ(late.messages().back(), (Message{"states", "", R"({"n":2})"}));
  EXPECT_EQ(early.messages().size(), 1u);
}

// A publication that finds the server gone fails; the first one that reaches it again counts
// as a reconnect. A value without a JSON form fails without telling anything of the server.
TEST_F(RedisQueueTest, CountsPublicationsFailuresAndReconnects) {
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(queue_->Publish(ctx, "states", RawJson("{}")).ok());
  EXPECT_FALSE(queue_->Publish(ctx, "states", RawJson("{oops")).ok());
  server_->Stop();
  EXPECT_FALSE(queue_->Publish(ctx, "states", RawJson("{}")).ok());
  // Three calls so far: one succeeded, the malformed JSON and the stopped server each failed. That
  // gives 3 publishes, 2 failures and no reconnect yet.
  const QueueStats down = queue_->stats();
  EXPECT_EQ(down.publishes, 3u);
  EXPECT_EQ(down.publish_failures, 2u);
  EXPECT_EQ(down.reconnects, 0u);

  ASSERT_FALSE(server_->Restart());
  uint64_t attempts = 0;
  bool published = false;
  // The increment also runs after the successful try, so `attempts` includes it. If the third try
  // succeeds, attempts is 3, two of them failures.
  for (auto deadline = std::chrono::steady_clock::now() + seconds(10);
       !published && std::chrono::steady_clock::now() < deadline; ++attempts) {
    published = queue_->Publish(ctx, "states", RawJson("{}")).ok();
  }
  ASSERT_TRUE(published);
  // A further success on the restored connection must leave the reconnect count at 1.
  ASSERT_TRUE(queue_->Publish(ctx, "states", RawJson("{}")).ok());
  const QueueStats up = queue_->stats();
  // With attempts = 3 this expects 3 + 3 + 1 = 7 publishes and 2 + 3 - 1 = 4 failures; the last 1
  // is the publication after the loop.
  EXPECT_EQ(up.publishes, 3u + attempts + 1);
  EXPECT_EQ(up.publish_failures, 2u + attempts - 1);
  EXPECT_EQ(up.reconnects, 1u);
}

TEST_F(RedisQueueTest, ClosedClientRefusesPublications) {
  ASSERT_TRUE(queue_->Publish(base::Context::Background(), "states", RawJson("{}")).ok());
  EXPECT_TRUE(queue_->Close().ok());
  EXPECT_FALSE(queue_->Publish(base::Context::Background(), "states", RawJson("{}")).ok());
  // Closing a second time is not an error.
  EXPECT_TRUE(queue_->Close().ok());
}

TEST(RedisSentinelQueueTest, PublishesToTheMasterTheSentinelsName) {
  auto master = testsupport::RedisServer::Start();
  ASSERT_TRUE(master.has_value()) << master.error().text();
  auto s1 = testsupport::RedisSentinel::Start((*master)->address(), 1);
  auto s2 = testsupport::RedisSentinel::Start((*master)->address(), 1);
  ASSERT_TRUE(s1.has_value() && s2.has_value());

  // This subscriber goes to the master directly, without the Sentinels. A message that reaches it
  // therefore shows that the other queue found this very server.
  auto direct = New(base::Context::Background(), (*master)->url());
  ASSERT_TRUE(direct.has_value());
  Inbox inbox;
  ASSERT_TRUE((*direct)->Subscribe(base::Context::Background(), "states", inbox.Callback()).ok());
  ASSERT_TRUE(WaitForSubscribers((*master)->address(), "states", 1));

  // The URL carries only the Sentinels, so the master's address has to come from them.
  auto q = New(base::Context::Background(), testsupport::SentinelURL({s1->get(), s2->get()}));
  ASSERT_TRUE(q.has_value()) << q.error().text();
  ASSERT_TRUE(
      (*q)->Publish(base::Context::Background(), "states", RawJson(R"({"via":"sentinel"})")).ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.messages().front().data, R"({"via":"sentinel"})");
}

}  // namespace
}  // namespace queue
