#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/redis/client.h"
#include "test_util.h"

namespace storage::redis {
namespace {

using testing::EngineFor;
using testing::WaitFor;
using testsupport::RawCommand;
using testsupport::RedisSentinel;
using testsupport::RedisServer;

TEST(Sentinel, EngineFindsTheMasterAndFollowsItWhenItIsReplaced) {
  auto master = RedisServer::Start();
  ASSERT_TRUE(master.has_value()) << master.error().text();
  std::vector<std::unique_ptr<RedisSentinel>> sentinels;
  std::vector<const RedisSentinel*> addrs;
  for (int i = 0; i < 3; ++i) {
    auto sentinel = RedisSentinel::Start((*master)->address(), 2);
    ASSERT_TRUE(sentinel.has_value()) << sentinel.error().text();
    addrs.push_back(sentinel->get());
    sentinels.push_back(std::move(*sentinel));
  }
  auto engine = EngineFor(testsupport::SentinelURL(addrs));
  base::Context ctx;

  ASSERT_FALSE(engine->Set(ctx, "/store/version", "5", {}));
  EXPECT_EQ(*RawCommand((*master)->address(), {"GET", "store:version"}), "5");
  EXPECT_EQ(*engine->Version(ctx), "5");

  // The master is replaced by a server on another port, and the sentinels are told.
  auto next = RedisServer::Start();
  ASSERT_TRUE(next.has_value()) << next.error().text();
  const std::string port = std::to_string((*next)->port());
  for (const auto& sentinel : sentinels) {
    ASSERT_TRUE(RawCommand(sentinel->address(), {"SENTINEL", "REMOVE", "master"}).has_value());
    auto monitored = RawCommand(sentinel->address(),
                                {"SENTINEL", "MONITOR", "master", "127.0.0.1", port, "2"});
    ASSERT_TRUE(monitored.has_value()) << monitored.error().text();
  }
  (*master)->Stop();

  ASSERT_TRUE(WaitFor([&] { return !engine->Set(ctx, "/store/version", "6", {}); }));
  EXPECT_EQ(*RawCommand((*next)->address(), {"GET", "store:version"}), "6");
  EXPECT_EQ(*engine->Version(ctx), "6");
}

TEST(Sentinel, WritesNeverGoToAReplicaAfterAFailover) {
  auto master = RedisServer::Start();
  ASSERT_TRUE(master.has_value()) << master.error().text();
  auto replica = RedisServer::Start((*master)->address());
  ASSERT_TRUE(replica.has_value()) << replica.error().text();
  ASSERT_TRUE(WaitFor([&] {
    auto info = RawCommand((*replica)->address(), {"INFO", "replication"});
    return info && info->find("master_link_status:up") != std::string::npos;
  }));
  std::vector<std::unique_ptr<RedisSentinel>> sentinels;
  std::vector<const RedisSentinel*> addrs;
  for (int i = 0; i < 3; ++i) {
    auto sentinel = RedisSentinel::Start((*master)->address(), 2, {(*replica)->address()});
    ASSERT_TRUE(sentinel.has_value()) << sentinel.error().text();
    addrs.push_back(sentinel->get());
    sentinels.push_back(std::move(*sentinel));
  }
  // The sentinels must have found the replica before they can promote it.
  ASSERT_TRUE(WaitFor([&] {
    auto replicas = RawCommand(sentinels[0]->address(), {"SENTINEL", "REPLICAS", "master"});
    return replicas && replicas->find((*replica)->address().substr(10)) != std::string::npos;
  }, std::chrono::seconds(20)));

  auto engine = EngineFor(testsupport::SentinelURL(addrs));
  base::Context ctx;
  ASSERT_FALSE(engine->Set(ctx, "/k", "1", {}));

  auto failover = RawCommand(sentinels[0]->address(), {"SENTINEL", "FAILOVER", "master"});
  ASSERT_TRUE(failover.has_value()) << failover.error().text();
  ASSERT_TRUE(WaitFor([&] {
    auto role = RawCommand((*replica)->address(), {"ROLE"});
    return role && role->starts_with("master");
  }, std::chrono::seconds(20)));

  // Every write after the switch lands on the promoted server.
  ASSERT_TRUE(WaitFor([&] {
    return !engine->Set(ctx, "/k", "2", {}) &&
           *RawCommand((*replica)->address(), {"GET", "k"}) == "2";
  }, std::chrono::seconds(20)));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(engine->Set(ctx, "/k", std::to_string(100 + i), {}));
    EXPECT_EQ(*RawCommand((*replica)->address(), {"GET", "k"}), std::to_string(100 + i));
  }
}

}  // namespace
}  // namespace storage::redis
