/*
 * Runs the Redis client, its subscriber and its lock against a real server that the tests stop,
 * restart or make drop connections. Commands go through a client and its connection pool, while
 * RawCommand looks at the server from outside that pool to check the effect. Subscriber items are
 * read in order through a helper that discards the kinds not asked for, so confirmations must be
 * awaited before anything is published. Where a call returns an error object, ASSERT_FALSE means
 * that it succeeded.
 */
#include "redis/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "redis/redlock.h"
#include "redis/subscriber.h"
#include "support/redis/redis_server.h"

namespace redis {
namespace {

using testsupport::RedisServer;

// Leaves all options but the address at their defaults; tests that depend on the pool size build
// their own.
std::shared_ptr<Client> ClientFor(const RedisServer& server) {
  Options options;
  options.addrs = {server.address()};
  return Client::New(options);
}

// The next item of `kind`, skipping others, within 10 seconds.
std::optional<PubSubItem> Next(Subscriber& sub, PubSubItem::Kind kind) {
  // One deadline covers the whole search, however many items are skipped. Skipped items are lost
  // to later calls.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Receive gives nothing once the context or the stream ends, and the search then reports no
  // item.
  while (auto item = sub.Receive(ctx)) {
    if (item->kind == kind) {
      cancel();
      return item;
    }
  }
  cancel();
  return std::nullopt;
}

// Empty parts are dropped, so "a:1,," yields just "a:1". An input that leaves no part at all, ","
// or "", is an error and not an empty list.
TEST(SplitEndpoints, DropsEmptyPartsAndRefusesNone) {
  EXPECT_EQ(*SplitEndpoints("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(*SplitEndpoints("a:1,,"), (std::vector<std::string>{"a:1"}));
  ASSERT_FALSE(SplitEndpoints(",").has_value());
  EXPECT_EQ(SplitEndpoints("").error().text(), "redis: invalid endpoint");
}

TEST(Client, CommandsCarryArgumentsVerbatimAndReportErrorReplies) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto client = ClientFor(**server);
  base::Context ctx;

  // Blanks, line breaks and a NUL travel as data, never as command syntax.
  const std::string value = std::string("a b\r\nSET x y\0z", 15);
  // The value's length is given as 15 because a plain conversion would stop at the first NUL. It
  // covers the 14 written characters and the literal's own terminator.
  ASSERT_TRUE(client->Do(ctx, {"SET", "k 1", value}).has_value());
  auto got = client->Do(ctx, {"GET", "k 1"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, Reply::Type::kString);
  EXPECT_EQ(got->str, value);
  // Had the embedded "SET x y" been run as a command, the key x would exist.
  EXPECT_EQ(*testsupport::RawCommand((*server)->address(), {"EXISTS", "x"}), "0");

  // A missing key is a successful reply holding nil, distinct from a failed command.
  auto missing = client->Do(ctx, {"GET", "nope"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->IsNil());

  ASSERT_TRUE(client->Do(ctx, {"HSET", "h", "f", "v"}).has_value());
  // GET on a hash makes the server answer with an error reply, which Do turns into a failed
  // result.
  auto wrong = client->Do(ctx, {"GET", "h"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().text().starts_with("WRONGTYPE")) << wrong.error().text();

  // A pipeline succeeds as a whole and leaves error replies in their slots: the INCR turns 1 into
  // 2, and the GET on the hash fails only in the third reply.
  auto replies = client->DoPipeline(ctx, {{"SET", "p", "1"}, {"INCR", "p"}, {"GET", "h"}});
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_TRUE((*replies)[2].IsError());

  client->Close();
  auto closed = client->Do(ctx, {"PING"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed));
}

TEST(Client, ManyThreadsShareThePoolAndCommandsWorkAfterARestart) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  Options options;
  options.addrs = {(*server)->address()};
  // Fewer connections than the 8 threads, so they have to share them.
  options.pool_size = 3;
  auto client = Client::New(options);
  base::Context ctx;

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&client, ctx] {
      for (int i = 0; i < 200; ++i) client->Do(ctx, {"INCR", "n"});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 200 increments make 1600. The threads ignore their results, so a lost or
  // doubled command shows up only here.
  EXPECT_EQ(client->Do(ctx, {"GET", "n"})->str, "1600");

  // The pooled connections die with the server; the next command connects again.
  (*server)->Stop();
  EXPECT_FALSE(client->Do(ctx, {"PING"}).has_value());
  ASSERT_FALSE((*server)->Restart());
  auto pong = client->Do(ctx, {"PING"});
  ASSERT_TRUE(pong.has_value()) << pong.error().text();
  EXPECT_EQ(pong->str, "PONG");
}

// A pooled connection the server has closed fails the first attempt; a command and a pipeline
// are both sent again on a new connection.
TEST(Client, CommandsAndPipelinesAreRetriedOnAConnectionTheServerClosed) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  Options options;
  options.addrs = {(*server)->address()};
  // With a single pooled connection, the command after a kill has no other one to pick.
  options.pool_size = 1;
  auto client = Client::New(options);
  base::Context ctx;
  // Opens the connection that the first kill will close.
  ASSERT_TRUE(client->Do(ctx, {"SET", "k", "v"}).has_value());
  const auto kill = [&] {
    auto killed =
        testsupport::RawCommand((*server)->address(), {"CLIENT", "KILL", "TYPE", "normal"});
    ASSERT_TRUE(killed.has_value()) << killed.error().text();
    // CLIENT KILL with a filter spares the connection that calls it, so RawCommand's own is not
    // counted.
    ASSERT_EQ(*killed, "1");  // the pooled connection
  };

  kill();
  auto replies = client->DoPipeline(ctx, {{"GET", "k"}, {"GET", "k"}});
  ASSERT_TRUE(replies.has_value()) << replies.error().text();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[1].str, "v");

  // The pipeline's retry has left a new connection in the pool, which is killed in turn to test a
  // single command.
  kill();
  auto got = client->Do(ctx, {"GET", "k"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->str, "v");
}

TEST(Subscriber, ReceivesChannelAndPatternMessagesAndSubscribesAgainAfterARestart) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto client = ClientFor(**server);
  base::Context ctx;
  Subscriber sub(client, ctx);
  ASSERT_FALSE(sub.Subscribe({"states"}));
  ASSERT_FALSE(sub.PSubscribe({"news.*"}));
  // One confirmation for the channel and one for the pattern; publishing before both could lose a
  // message.
  ASSERT_TRUE(Next(sub, PubSubItem::Kind::kSubscription));
  ASSERT_TRUE(Next(sub, PubSubItem::Kind::kSubscription));

  ASSERT_TRUE(client->Do(ctx, {"PUBLISH", "states", "one"}).has_value());
  ASSERT_TRUE(client->Do(ctx, {"PUBLISH", "news.sport", "two"}).has_value());
  auto one = Next(sub, PubSubItem::Kind::kMessage);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->channel, "states");
  EXPECT_EQ(one->payload, "one");
  EXPECT_EQ(one->pattern, "");
  auto two = Next(sub, PubSubItem::Kind::kMessage);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->pattern, "news.*");
  EXPECT_EQ(two->channel, "news.sport");
  EXPECT_EQ(two->payload, "two");

  (*server)->Stop();
  // A lost connection arrives as an item and does not end the stream.
  ASSERT_TRUE(Next(sub, PubSubItem::Kind::kError));
  ASSERT_FALSE((*server)->Restart());
  // Nobody calls Subscribe again: the subscriber restores both subscriptions itself and confirms
  // each anew.
  ASSERT_TRUE(Next(sub, PubSubItem::Kind::kSubscription));
  ASSERT_TRUE(Next(sub, PubSubItem::Kind::kSubscription));
  ASSERT_TRUE(client->Do(ctx, {"PUBLISH", "news.x", "three"}).has_value());
  auto three = Next(sub, PubSubItem::Kind::kMessage);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->payload, "three");

  // Closing the client ends the subscriber's stream.
  client->Close();
  // Receive also returns nothing on timeout, so the check after the loop tells a stream that ended
  // from a deadline that passed.
  auto [end_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  while (sub.Receive(end_ctx)) {
  }
  EXPECT_FALSE(end_ctx.Done()) << "the stream did not end after Close";
  cancel();
}

TEST(Mutex, ExcludesAnotherHolderAndReleasesOnlyItsOwnToken) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto client = ClientFor(**server);
  // Both mutexes compete for the same key; their tokens tell the holders apart.
  Mutex first(client, "lock:/m/", std::chrono::seconds(10), 2);
  Mutex second(client, "lock:/m/", std::chrono::seconds(10), 2);
  ASSERT_FALSE(first.Lock());
  base::Error taken = second.Lock();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(IsLockTaken(taken));
  EXPECT_EQ(taken.text(), "lock already taken, locked nodes: [0]");
  // The loser's release must not free the winner's lock.
  EXPECT_TRUE(IsLockTaken(second.Unlock()));
  // The key holds the token of the owner, which is what a release is checked against.
  EXPECT_EQ(*testsupport::RawCommand((*server)->address(), {"GET", "lock:/m/"}), first.token());
  EXPECT_FALSE(first.Unlock());
  // The key is free only after its owner's release, and the earlier loser can now take it.
  EXPECT_FALSE(second.Lock());
}

}  // namespace
}  // namespace redis
