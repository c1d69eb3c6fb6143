#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
    auto monitored =
        RawCommand(sentinel->address(), {"SENTINEL", "MONITOR", "master", "127.0.0.1", port, "2"});
    ASSERT_TRUE(monitored.has_value()) << monitored.error().text();
  }
  (*master)->Stop();

  ASSERT_TRUE(WaitFor([&] { return !engine->Set(ctx, "/store/version", "6", {}); }));
  EXPECT_EQ(*RawCommand((*next)->address(), {"GET", "store:version"}), "6");
  EXPECT_EQ(*engine->Version(ctx), "6");
}

// A master with one replica and three sentinels (quorum 2) that know the replica from the
// start, and an engine that reaches the master through the sentinels and has written to it.
class SentinelFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = RedisServer::Start();
    ASSERT_TRUE(master.has_value()) << master.error().text();
    master_ = std::move(*master);
    auto replica = RedisServer::Start(master_->address());
    ASSERT_TRUE(replica.has_value()) << replica.error().text();
    replica_ = std::move(*replica);
    ASSERT_TRUE(WaitFor([&] {
      auto info = RawCommand(replica_->address(), {"INFO", "replication"});
      return info && info->find("master_link_status:up") != std::string::npos;
    }));
    std::vector<const RedisSentinel*> addrs;
    for (int i = 0; i < 3; ++i) {
      auto sentinel = RedisSentinel::Start(master_->address(), 2, {replica_->address()});
      ASSERT_TRUE(sentinel.has_value()) << sentinel.error().text();
      addrs.push_back(sentinel->get());
      sentinels_.push_back(std::move(*sentinel));
    }
    // The sentinels must have found the replica before they can promote it.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto replicas = RawCommand(sentinels_[0]->address(), {"SENTINEL", "REPLICAS", "master"});
          return replicas && replicas->find(std::to_string(replica_->port())) != std::string::npos;
        },
        std::chrono::seconds(20)));

    engine_ = EngineFor(testsupport::SentinelURL(addrs));
    ASSERT_FALSE(engine_->Set(ctx_, "/k", "1", {}));
    ASSERT_EQ(Get(*master_, "k"), "1");
  }

  // The value of `key` on `server`, or why it could not be read.
  static std::string Get(const RedisServer& server, const std::string& key) {
    auto value = RawCommand(server.address(), {"GET", key});
    return value ? *value : "ERR " + value.error().text();
  }

  bool ReplicaPromoted() {
    auto role = RawCommand(replica_->address(), {"ROLE"});
    return role && role->starts_with("master");
  }

  // Once the replica is the master, the engine's writes reach it within a bounded time without
  // the engine being made anew, and every write after that lands there.
  void ExpectWritesToFollowThePromotion() {
    ASSERT_TRUE(WaitFor([&] { return ReplicaPromoted(); }, std::chrono::seconds(30)))
        << "the sentinels did not promote the replica";
    ASSERT_TRUE(
        WaitFor([&] { return !engine_->Set(ctx_, "/k", "2", {}) && Get(*replica_, "k") == "2"; },
                std::chrono::seconds(20)))
        << "the engine's writes do not reach the promoted replica";
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(engine_->Set(ctx_, "/k", std::to_string(100 + i), {}));
      EXPECT_EQ(Get(*replica_, "k"), std::to_string(100 + i));
    }
  }

  // Taking the master for down needs a quorum, so every sentinel must know the other two; they
  // find each other through the master's hello channel.
  bool SentinelsKnowEachOther() {
    return WaitFor(
        [&] {
          return std::all_of(sentinels_.begin(), sentinels_.end(), [](const auto& sentinel) {
            auto master = RawCommand(sentinel->address(), {"SENTINEL", "MASTER", "master"});
            return master && master->find(" num-other-sentinels 2 ") != std::string::npos;
          });
        },
        std::chrono::seconds(20));
  }

  // A persistent mirror of "/store/cards/" over the engine goes through `fail_over`. Changes
  // that its watcher never hears of reach the promoted replica: they are written to it while
  // it still follows the master, which the mirror's subscription is on. Once the replica is
  // promoted the subscription is made again on it, and within a few seconds the mirror holds
  // what the new master holds: the changed key with its new value, the deleted key gone.
  void ExpectTheMirrorToFollow(const std::function<void()>& fail_over) {
    ASSERT_FALSE(engine_->Set(ctx_, "/store/cards/1", "one", {}));
    ASSERT_FALSE(engine_->Set(ctx_, "/store/cards/2", "two", {}));
    ASSERT_FALSE(engine_->Set(ctx_, "/store/cards/3", "three", {}));
    ASSERT_TRUE(WaitFor([&] { return Get(*replica_, "store:cards:3") == "three"; }));
    auto [ctx, cancel] = base::WithCancel(ctx_);
    storage::Cache options;
    options.persistent = true;
    auto made = engine_->Cache(ctx, options, {"/store/cards/"});
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<Cacher> cache = *made;
    const auto mirrored = [&](const std::string& key) {
      return cache->Get(MirrorOnly(ctx), key).value_or("<none>");
    };
    ASSERT_TRUE(WaitFor([&] { return cache->IsWarm() && mirrored("/store/cards/3") == "three"; }));
    ASSERT_TRUE(WaitFor([&] {
      return RawCommand(master_->address(), {"PUBSUB", "NUMPAT"}).value_or("") == "1";
    }));

    ASSERT_TRUE(RawCommand(replica_->address(), {"CONFIG", "SET", "replica-read-only", "no"}));
    ASSERT_TRUE(RawCommand(replica_->address(), {"SET", "store:cards:1", "changed"}));
    ASSERT_TRUE(RawCommand(replica_->address(), {"DEL", "store:cards:2"}));
    fail_over();
    ASSERT_TRUE(WaitFor([&] { return ReplicaPromoted(); }, std::chrono::seconds(30)))
        << "the sentinels did not promote the replica";

    EXPECT_TRUE(WaitFor([&] {
      auto keys = cache->Keys(ctx, "/store/cards/").value_or(std::vector<std::string>{});
      std::sort(keys.begin(), keys.end());
      return cache->IsWarm() && mirrored("/store/cards/1") == "changed" &&
             keys == std::vector<std::string>{"1", "3"};
    })) << "1: "
        << mirrored("/store/cards/1") << ", 2: " << mirrored("/store/cards/2");
    // And it follows the new master from then on.
    ASSERT_FALSE(engine_->Set(ctx_, "/store/cards/4", "four", {}));
    EXPECT_TRUE(WaitFor([&] { return mirrored("/store/cards/4") == "four"; }));
    cancel();
  }

  base::Context ctx_;
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
  std::shared_ptr<Client> engine_;
};

TEST_F(SentinelFailover, WritesNeverGoToAReplicaAfterAFailover) {
  auto failover = RawCommand(sentinels_[0]->address(), {"SENTINEL", "FAILOVER", "master"});
  ASSERT_TRUE(failover.has_value()) << failover.error().text();
  ExpectWritesToFollowThePromotion();
}

// The master dies without a word; the sentinels notice, agree and promote the replica on their
// own, and the engine moves to it.
TEST_F(SentinelFailover, EngineFollowsWhenTheSentinelsReplaceAKilledMaster) {
  ASSERT_TRUE(SentinelsKnowEachOther());
  master_->Kill();
  ExpectWritesToFollowThePromotion();
}

// The subscription breaks with the master, and the sentinels take a second or two to promote
// the replica.
TEST_F(SentinelFailover, MirrorFollowsWhatChangedWhileTheMasterWasGone) {
  ASSERT_TRUE(SentinelsKnowEachOther());
  ExpectTheMirrorToFollow([&] { master_->Kill(); });
}

// The old master runs on for a while as a master that nobody writes to; the subscription must
// not stay there.
TEST_F(SentinelFailover, MirrorFollowsAPlannedFailover) {
  ExpectTheMirrorToFollow([&] {
    auto failover = RawCommand(sentinels_[0]->address(), {"SENTINEL", "FAILOVER", "master"});
    ASSERT_TRUE(failover.has_value()) << failover.error().text();
  });
}

}  // namespace
}  // namespace storage::redis
