/*
 * Exercises the Redis storage client from URL parsing and key translation up to key access, prefix
 * locks and service discovery. The first tests need no server; those on ServerTest act through
 * engine_ and then look at the same keys with Raw and PTTL, which take Redis key names, so a
 * translation or expiry mistake can't hide behind the engine's own reads. Locks and registrations
 * are timed state: these tests poll with WaitFor or compare remaining lifetimes against ranges,
 * since exact values depend on how fast the run goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "redis/redlock.h"
#include "storage/client/client.h"
#include "storage/redis/client.h"
#include "test_util.h"

namespace storage::redis {
namespace {

using testing::EngineFor;
using testing::ServerTest;
using testing::WaitFor;

TEST(MakeConfig, ReadsHostAndDurations) {
  // A row that leaves the durations out expects the defaults, 30 s for the lock and 5 s for
  // dialing.
  struct Case {
    std::string url;
    std::string error;  // empty: success
    std::chrono::milliseconds lock_timeout{30000};
    std::chrono::milliseconds dial_timeout{5000};
  };
  // When a parameter is repeated the first value counts: lock_timeout=2s before 9s gives 2000 ms.
  // The host list stays one string, commas included. A duration without a unit is refused, so "5"
  // fails while "2s" passes.
  const Case cases[] = {
      {"redis://127.0.0.1:6379", ""},
      {"redis://a:1,b:2,c:3?lock_timeout=2s&dial_timeout=1m&lock_timeout=9s", "",
       std::chrono::milliseconds(2000), std::chrono::milliseconds(60000)},
      {"redis://h:1?request_timeout=5&dont_check_version", "time: missing unit in duration \"5\""},
      {"redis://h:1?lock_timeout=%zz", "invalid URL escape \"%zz\""},
      {"redis:///path", "invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = base::ParseURL(c.url);
    // The bad rows must parse as URLs too: the broken escape and the empty host are errors of
    // makeConfig, not of ParseURL.
    ASSERT_TRUE(url.has_value());
    auto config = makeConfig(base::Context(), *url);
    if (!c.error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().text(), c.error);
      // A failed result holds no config, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->endpoints, url->host);
    EXPECT_EQ(config->lock_timeout, c.lock_timeout);
    EXPECT_EQ(config->dial_timeout, c.dial_timeout);
    // No successful row sets request_timeout, so this is its default.
    EXPECT_EQ(config->request_timeout, std::chrono::seconds(5));
  }
}

// One leading "/" is dropped and each remaining "/" becomes ":", so "//x" keeps its second slash
// as ":x". The way back puts the leading "/" in front again. A name without slashes passes
// unchanged.
TEST(KeyTranslation, BothWays) {
  EXPECT_EQ(redisPrefix("/store/version"), "store:version");
  EXPECT_EQ(redisPrefix("/store/sessions/"), "store:sessions:");
  EXPECT_EQ(redisPrefix("plain"), "plain");
  EXPECT_EQ(redisPrefix("//x"), ":x");
  EXPECT_EQ(storagePrefix("store:sessions:42"), "/store/sessions/42");
  EXPECT_EQ(storagePrefix("store:a:b"), "/store/a/b");
}

TEST(Engine, SelectedByTheRedisScheme) {
  base::Result<std::shared_ptr<Storager>> store =
      client::New(base::Context(), "redis://127.0.0.1:1");
  // Creating the client succeeds with no server to talk to; connecting is left to the first
  // command.
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_NE(dynamic_cast<Client*>(store->get()), nullptr);
  // The scheme must be in lower case to be found.
  store = client::New(base::Context(), "REDIS://127.0.0.1:1");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text(), "invalid storage url schema");
}

TEST(Engine, IsOnlineOnceTheClientExistsEvenWithoutServer) {
  auto engine = EngineFor("redis://127.0.0.1:1");
  // Online means that the client has been created, not that a server answers. The failing Get
  // creates it, so its error is the connection's own and not ErrStorageOffline, and Close does not
  // turn the state back.
  EXPECT_FALSE(engine->IsOnline());
  auto value = engine->Get(base::Context(), "/x");
  ASSERT_FALSE(value.has_value());
  EXPECT_FALSE(base::Is(value.error(), ErrStorageOffline));
  EXPECT_TRUE(engine->IsOnline());
  EXPECT_FALSE(engine->Close(base::Context()));
  EXPECT_TRUE(engine->IsOnline());
}

TEST_F(ServerTest, KeyOperationsGoThroughTheTranslation) {
  ASSERT_FALSE(engine_->Ping(ctx_));
  auto missing = engine_->Get(ctx_, "/store/clients/card/5");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrDataNotFound));

  ASSERT_FALSE(engine_->Set(ctx_, "/store/clients/card/5", "v5", {}));
  EXPECT_EQ(Raw({"GET", "store:clients:card:5"}), "v5");
  EXPECT_EQ(*engine_->Get(ctx_, "/store/clients/card/5"), "v5");
  // -1 is Redis's answer for a key without expiry: a Set without WithTTL stores for good.
  EXPECT_EQ(PTTL("store:clients:card:5"), -1);

  ASSERT_FALSE(engine_->Set(ctx_, "/t/ten", "x", {WithTTL(std::chrono::seconds(10))}));
  int64_t pttl = PTTL("t:ten");
  // The lower bound leaves a second for the time between Set and this check.
  EXPECT_GT(pttl, 9000);
  EXPECT_LE(pttl, 10000);

  ASSERT_FALSE(engine_->Del(ctx_, "/store/clients/card/5"));
  EXPECT_EQ(Raw({"EXISTS", "store:clients:card:5"}), "0");
  // Deleting a key that is already gone is no error.
  EXPECT_FALSE(engine_->Del(ctx_, "/store/clients/card/5"));

  // The stored version may end in a newline, which Version trims.
  Raw({"SET", "store:version", "5\n"});
  EXPECT_EQ(*engine_->Version(ctx_), "5");
}

// The engine's own exchanges tell whether it reaches the server: a missing key and an error
// reply of the server are answers; a stopped server is lost, and the first command it answers
// again is one reconnect.
TEST_F(ServerTest, ConnectionStatsFollowTheServer) {
  EXPECT_FALSE(engine_->connection_stats().connected);  // nothing asked yet
  EXPECT_FALSE(engine_->Get(ctx_, "/store/missing").has_value());
  EXPECT_TRUE(engine_->connection_stats().connected);
  Raw({"HSET", "store:hash", "f", "v"});
  // A GET on a hash makes the server reply with an error, which still proves that it was reached.
  auto wrong_type = engine_->Get(ctx_, "/store/hash");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().text().starts_with("WRONGTYPE")) << wrong_type.error().text();
  EXPECT_TRUE(engine_->connection_stats().connected);

  server_->Stop();
  EXPECT_TRUE(engine_->Set(ctx_, "/store/k", "v", {}));
  EXPECT_FALSE(engine_->connection_stats().connected);
  ASSERT_FALSE(server_->Restart());
  // Attempts may fail until the server is up again. They must not count as reconnects, or the
  // count below would exceed 1.
  ASSERT_TRUE(WaitFor([&] { return !engine_->Set(ctx_, "/store/k", "v", {}); }));
  const ConnectionStats stats = engine_->connection_stats();
  EXPECT_TRUE(stats.connected);
  EXPECT_EQ(stats.reconnects, 1u);
  EXPECT_EQ(stats.failovers, 0u);
}

TEST_F(ServerTest, KeysTrimThePrefixAndOneSeparator) {
  Raw({"SET", "store:sessions:1", "a"});
  Raw({"SET", "store:sessions:2:x", "b"});
  Raw({"SET", "store:sessionsX", "c"});
  Raw({"SET", "store:other", "d"});
  auto keys = engine_->Keys(ctx_, "/store/sessions/");
  ASSERT_TRUE(keys.has_value());
  // The listing has no promised order, so it is sorted before comparing. What follows the prefix
  // keeps its Redis form: "2:x", not "2/x".
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"1", "2:x"}));

  // Without the closing "/" longer names match too.
  keys = engine_->Keys(ctx_, "/store/sessions");
  ASSERT_TRUE(keys.has_value());
  // Here the prefix is "store:sessions", leaving ":1", ":2:x" and "X"; one leading ":" is cut
  // where there is one.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"1", "2:x", "X"}));

  // Enough keys for several listing steps, each listed once.
  for (int i = 0; i < 2500; ++i) Raw({"SET", "many:" + std::to_string(i), "v"});
  keys = engine_->Keys(ctx_, "/many/");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 2500u);
  // std::unique only finds neighbouring duplicates, hence the sort first.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(std::unique(keys->begin(), keys->end()), keys->end());

  EXPECT_TRUE(engine_->Keys(ctx_, "/none/")->empty());
}

TEST_F(ServerTest, PrefixLocksExcludeOtherClients) {
  EXPECT_EQ(engine_->LockPrefix(ctx_, "").text(), "prefix is empty");
  EXPECT_EQ(engine_->UnLockPrefix(ctx_, "").text(), "prefix is empty");
  EXPECT_EQ(engine_->UnLockPrefix(ctx_, "/never/").text(), "unlocked prefix [/never/] not found");

  ASSERT_FALSE(engine_->LockPrefix(ctx_, "/p/"));
  // The lock key holds the prefix as given, slashes included, unlike data keys.
  int64_t pttl = PTTL("lock:/p/");
  EXPECT_GT(pttl, 29000);
  EXPECT_LE(pttl, 30000);

  // A second client waits through its 32 attempts and fails while the first holds the lock.
  auto other = EngineFor(server_->url());
  auto start = std::chrono::steady_clock::now();
  base::Error taken = other->LockPrefix(ctx_, "/p/");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.text(), "lock already taken, locked nodes: [0]");
  // 32 attempts have 31 pauses between them, of at least 50 ms each: 1550 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(31 * 50));

  ASSERT_FALSE(engine_->UnLockPrefix(ctx_, "/p/"));
  EXPECT_EQ(Raw({"EXISTS", "lock:/p/"}), "0");
  // The engine still knows the prefix after unlocking it, so a second unlock gets as far as the
  // server and fails there, unlike "/never/", which was never locked.
  EXPECT_EQ(engine_->UnLockPrefix(ctx_, "/p/").text(), "lock already taken, locked nodes: [0]");
  ASSERT_FALSE(other->LockPrefix(ctx_, "/p/"));
  EXPECT_FALSE(other->UnLockPrefix(ctx_, "/p/"));
}

TEST_F(ServerTest, UnlockAfterTheLockLapsedFails) {
  // The short timeout lets the lock expire within the test; the other holder's 30 s keep its lock
  // from lapsing before the last check.
  auto engine = EngineFor(server_->url("lock_timeout=300ms"));
  ASSERT_FALSE(engine->LockPrefix(ctx_, "/lapse/"));
  ASSERT_TRUE(WaitFor([&] { return Raw({"EXISTS", "lock:/lapse/"}) == "0"; }));
  // Another holder took it meanwhile: unlocking must not free it.
  auto other = EngineFor(server_->url("lock_timeout=30s"));
  ASSERT_FALSE(other->LockPrefix(ctx_, "/lapse/"));
  base::Error err = engine->UnLockPrefix(ctx_, "/lapse/");
  ASSERT_TRUE(err);
  // The failed unlock is reported as a lock held by someone else, so callers can tell it with
  // IsLockTaken.
  EXPECT_TRUE(::redis::IsLockTaken(err));
  EXPECT_EQ(Raw({"EXISTS", "lock:/lapse/"}), "1");
}

// Fields not set here keep their defaults, so a record read back can be compared as a whole.
Service Record(std::string id, ServiceType type, bool available) {
  Service s;
  s.id = std::move(id);
  s.type = type;
  s.available = available;
  s.advertise_grpc_address = "127.0.0.1:9000";
  return s;
}

TEST_F(ServerTest, RegistrationIsWrittenWithExpiryRenewedAndRemovedWhenItEnds) {
  EXPECT_EQ(engine_->RegisterService(ctx_, Service{}, {}).text(), "invalid service ID");
  // Registrations live as long as the context they were given. A child context lets cancel() end
  // them while ctx_ stays usable for the checks afterwards.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("gw-1", ServiceType::kTolldesk, true), {}));
  int64_t pttl = PTTL("services:runtime:gw-1");
  EXPECT_GT(pttl, 29000);
  EXPECT_LE(pttl, 30000);
  auto read = engine_->GetService(ctx_, "gw-1");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, Record("gw-1", ServiceType::kTolldesk, true));

  // A 6 s TTL is renewed every second.
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("gw-2", ServiceType::kTolldesk, true),
                                        {WithTTL(std::chrono::seconds(6))}));
  int64_t first = PTTL("services:runtime:gw-2");
  EXPECT_GT(first, 5000);
  // A lifetime only rises when it is renewed. With first at 5990 ms, this waits for it to fall
  // below 5490, and the next line for it to climb above 5690.
  ASSERT_TRUE(WaitFor([&] { return PTTL("services:runtime:gw-2") < first - 500; }));
  EXPECT_TRUE(WaitFor([&] { return PTTL("services:runtime:gw-2") > first - 300; }));

  // A deregistered service leaves discovery at once, and so does one whose registration ended
  // with its context (a stopping gateway), instead of being offered until the record expires.
  ASSERT_FALSE(engine_->DeregisterService(ctx_, "gw-2"));
  EXPECT_FALSE(engine_->DeregisterService(ctx_, "unknown"));
  // -2 is Redis's answer for a missing key. One second is far less than the record's remaining
  // lifetime, so expiry can't be what removed it.
  EXPECT_TRUE(WaitFor([&] { return PTTL("services:runtime:gw-2") == -2; },
                      std::chrono::milliseconds(1000)));
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("gw-3", ServiceType::kTolldesk, true), {}));
  // Another process took gw-3's key in between: its record is not this keeper's to remove.
  Raw({"SET", "services:runtime:gw-3", "{\"id\":\"gw-3\",\"other\":true}", "PX", "30000"});
  cancel();
  EXPECT_TRUE(WaitFor([&] { return PTTL("services:runtime:gw-1") == -2; },
                      std::chrono::milliseconds(1000)));
  EXPECT_EQ(Raw({"GET", "services:runtime:gw-3"}), "{\"id\":\"gw-3\",\"other\":true}");
}

TEST_F(ServerTest, DiscoveryFiltersAndFailsOnAnUndecodableRecord) {
  // An empty list is a valid answer here, while asking for one active service with none registered
  // is ErrDataNotFound.
  EXPECT_TRUE(engine_->GetServices(ctx_, {})->empty());
  auto none = engine_->GetActiveService(ctx_, ServiceType::kTessit);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrDataNotFound));
  EXPECT_EQ(engine_->GetService(ctx_, "").error().text(), "service ID is empty");
  EXPECT_TRUE(base::Is(engine_->GetService(ctx_, "nope").error(), ErrDataNotFound));

  auto [ctx, cancel] = base::WithCancel(ctx_);
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("billing-1", ServiceType::kTessit, true), {}));
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("billing-2", ServiceType::kTessit, false), {}));
  ASSERT_FALSE(engine_->RegisterService(ctx, Record("stand-1", ServiceType::kOrvane, true), {}));

  EXPECT_EQ(engine_->GetServices(ctx_, {})->size(), 3u);
  // billing-1 and stand-1 are available. The type filter below ignores availability and so also
  // counts billing-2.
  EXPECT_EQ(engine_->GetServices(ctx_, {WithAvailableService()})->size(), 2u);
  auto billing = engine_->GetServices(ctx_, {WithServiceType(ServiceType::kTessit)});
  ASSERT_EQ(billing->size(), 2u);
  auto one = engine_->GetServices(ctx_, {WithOnlyOne()});
  EXPECT_EQ(one->size(), 1u);
  auto active = engine_->GetActiveService(ctx_, ServiceType::kTessit);
  ASSERT_TRUE(active.has_value());
  // billing-2 has the right type but is not available, which leaves one candidate.
  EXPECT_EQ(active->id, "billing-1");

  // One unreadable record fails the whole listing instead of being left out, and the search for an
  // active service too, although billing-1 is still registered.
  Raw({"SET", "services:runtime:broken", "{not json"});
  auto failed = engine_->GetServices(ctx_, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("json")) << failed.error().text();
  EXPECT_FALSE(engine_->GetActiveService(ctx_, ServiceType::kTessit).has_value());
  cancel();
}

}  // namespace
}  // namespace storage::redis
