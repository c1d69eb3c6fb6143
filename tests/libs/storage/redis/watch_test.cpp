/*
 * Drives the engine's watcher against a real Redis server: raw commands change keys in their colon
 * form, and the tests read the resulting events, in slash form, from a channel. Redis does not
 * keep published messages for late subscribers, so a test that writes after Watch first waits in
 * Subscribed. The load tests add a second channel that carries the state of the initial read.
 * Watchers run under the fixture's one cancellable context, which TearDown ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/redis/client.h"
#include "test_util.h"

namespace storage::redis {
namespace {

using testing::ServerTest;
using testing::WaitFor;

// An empty result means that no event came within the limit, which is how a test shows that
// nothing was sent.
std::optional<Event> NextEvent(base::Channel<Event>& events,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return events.ReceiveUntil(base::Context(), base::Clock::now() + limit);
}

class WatchTest : public ServerTest {
 protected:
  // The first test has already cancelled by the time this runs, so cancel_ has to accept a second
  // call.
  void TearDown() override { cancel_(); }

  std::shared_ptr<base::Channel<Event>> Watch(const std::string& prefix,
                                              std::vector<Option> options = {}) {
    auto events = engine_->RegisterWatcher(watch_ctx_, prefix, options);
    EXPECT_TRUE(events.has_value());
    return *events;
  }

  // Waits until the server reports the watcher's pattern subscription.
  bool Subscribed(int count = 1) {
    // NUMPAT counts patterns over the whole server, so `count` is the total of all watched
    // prefixes, not those of one watcher.
    return WaitFor([&] { return Raw({"PUBSUB", "NUMPAT"}) == std::to_string(count); });
  }

  // Members are initialised in declaration order, so pair_ must stay above the two members copied
  // from it.
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(base::Context());
  base::Context watch_ctx_ = pair_.first;
  base::CancelFunc cancel_ = pair_.second;
};

TEST_F(WatchTest, SetDelAndExpiryBecomeEvents) {
  auto events = Watch("/store/sessions/");
  ASSERT_TRUE(Subscribed());

  // The server key is the slash path without its first slash and with colons for the others:
  // /store/sessions/42 is store:sessions:42.
  Raw({"SET", "store:sessions:42", "v1"});
  auto set = NextEvent(*events);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (Event{"/store/sessions/42", "v1", false}));

  Raw({"DEL", "store:sessions:42"});
  auto del = NextEvent(*events);
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (Event{"/store/sessions/42", "", true}));

  // A SET with expiry gives one event; the expiry gives the deletion.
  Raw({"SET", "store:sessions:7", "v7", "PX", "200"});
  auto with_ttl = NextEvent(*events);
  ASSERT_TRUE(with_ttl);
  EXPECT_EQ(*with_ttl, (Event{"/store/sessions/7", "v7", false}));
  // Redis reports an expiry when it removes the key, which may be later than the 200 ms, so the
  // default five-second limit stays.
  auto expired = NextEvent(*events);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, (Event{"/store/sessions/7", "", true}));

  // Hash and list commands, and keys outside the prefix, give nothing.
  Raw({"HSET", "store:sessions:h", "f", "v"});
  Raw({"LPUSH", "store:sessions:l", "x"});
  Raw({"SET", "store:other:1", "x"});
  // This write is a marker: an event from one of the three writes before it would arrive first and
  // fail the comparison with "last".
  Raw({"SET", "store:sessions:a:b", "last"});
  auto last = NextEvent(*events);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Event{"/store/sessions/a/b", "last", false}));
  EXPECT_FALSE(NextEvent(*events, std::chrono::milliseconds(200)));

  cancel_();
  EXPECT_TRUE(WaitFor([&] { return events->closed(); }));
}

TEST_F(WatchTest, LoadDeliversExistingKeysBetweenLoadingAndLoaded) {
  // Both keys exist before the watcher does, so their events can come from the initial read alone.
  Raw({"SET", "store:cards:1", "one"});
  Raw({"SET", "store:cards:2", "two"});
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = Watch("/store/cards/", {WithLoadData(states)});

  auto loading =
      states->ReceiveUntil(base::Context(), base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(loading);
  EXPECT_EQ(*loading, PrefixLoading);
  // A scan promises no order, so the events are gathered by key before comparing. The field
  // `prefix` holds the full key.
  std::map<std::string, std::string> loaded;
  for (int i = 0; i < 2; ++i) {
    auto event = NextEvent(*events);
    ASSERT_TRUE(event);
    loaded[event->prefix] = event->data;
  }
  EXPECT_EQ(loaded, (std::map<std::string, std::string>{{"/store/cards/1", "one"},
                                                        {"/store/cards/2", "two"}}));
  auto done = states->ReceiveUntil(base::Context(), base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PrefixLoaded);
}

// A load that the store fails part-way is not reported as loaded: it starts over, and the end of
// the load comes once a round read every key.
TEST_F(WatchTest, AFailedLoadStartsOverAndEndsWhole) {
  constexpr int kKeys = 600;  // more than two batches
  for (int i = 0; i < kKeys; ++i) Raw({"SET", "store:cards:" + std::to_string(i), "v"});
  // Taking SCAN from the default user blocks the listing while the connection and other commands,
  // such as the ACL call that gives it back, still work.
  ASSERT_EQ(Raw({"ACL", "SETUSER", "default", "-scan"}), "OK");
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = Watch("/store/cards/", {WithLoadData(states)});
  auto loading =
      states->ReceiveUntil(base::Context(), base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(loading);
  EXPECT_EQ(*loading, PrefixLoading);
  // The listing is refused: no end of the load, however long it waits.
  EXPECT_FALSE(
      states->ReceiveUntil(base::Context(), base::Clock::now() + std::chrono::milliseconds(1500)));

  ASSERT_EQ(Raw({"ACL", "SETUSER", "default", "+scan"}), "OK");
  // A round that starts over may deliver a key again, so distinct keys are counted rather than
  // events.
  std::set<std::string> loaded;
  while (loaded.size() < size_t{kKeys}) {
    auto event = NextEvent(*events);
    ASSERT_TRUE(event) << loaded.size() << " keys loaded";
    loaded.insert(event->prefix);
  }
  auto done = states->ReceiveUntil(base::Context(), base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, PrefixLoaded);
}

TEST_F(WatchTest, EventsArriveAgainAfterAServerRestart) {
  auto events = Watch("/store/clients/");
  ASSERT_TRUE(Subscribed());
  Raw({"SET", "store:clients:1", "before"});
  ASSERT_TRUE(NextEvent(*events));

  server_->Stop();
  ASSERT_FALSE(server_->Restart());
  // A restarted server knows no subscriptions. Writing before the watcher has subscribed again
  // would lose the event.
  ASSERT_TRUE(Subscribed());
  Raw({"SET", "store:clients:2", "after"});
  auto after = NextEvent(*events);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Event{"/store/clients/2", "after", false}));
}

TEST_F(WatchTest, PrefixCacheRunsOnThisEngine) {
  Raw({"SET", "store:sessions:s1", "{\"id\":\"s1\"}"});
  Raw({"SET", "store:cards:c1", "card"});
  // Both keys were written before the cache started, so they must come from its load. Using
  // watch_ctx_ lets TearDown end its watchers too.
  auto cache = engine_->Cache(watch_ctx_, storage::Cache{}, {"/store/sessions/", "/store/cards/"});
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE(WaitFor([&] { return (*cache)->IsWarm(); }));
  EXPECT_EQ(*(*cache)->Get(ctx_, "/store/sessions/s1"), "{\"id\":\"s1\"}");
  EXPECT_EQ(*(*cache)->Get(ctx_, "/store/cards/c1"), "card");

  // Two prefixes make two patterns. Both must be in place before the writes below, or their events
  // could be missed.
  ASSERT_TRUE(Subscribed(2));
  ASSERT_FALSE(engine_->Set(ctx_, "/store/cards/c2", "new", {}));
  // The cache learns of a write some time after Set returns, so the key count is polled: c1 and c2
  // make two, and one is left after the Del.
  EXPECT_TRUE(WaitFor([&] {
    auto keys = (*cache)->Keys(ctx_, "/store/cards/");
    return keys && keys->size() == 2;
  }));
  ASSERT_FALSE(engine_->Del(ctx_, "/store/cards/c1"));
  EXPECT_TRUE(WaitFor([&] {
    auto keys = (*cache)->Keys(ctx_, "/store/cards/");
    return keys && keys->size() == 1;
  }));
}

}  // namespace
}  // namespace storage::redis
