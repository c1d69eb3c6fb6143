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

// Ends the watchers' subscriptions and makes `changes` in one transaction: the server publishes
// nothing of them to anyone, as of changes made while a subscription is away.
void ChangeWhileUnsubscribed(const std::string& address,
                             const std::vector<std::vector<std::string>>& changes) {
  std::vector<std::vector<std::string>> commands{{"MULTI"}, {"CLIENT", "KILL", "TYPE", "pubsub"}};
  commands.insert(commands.end(), changes.begin(), changes.end());
  commands.push_back({"EXEC"});
  auto done = testsupport::RawCommands(address, commands);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// The events and states a loading watcher sends: every event into `mirror` in queue order, until
// a PrefixLoaded has come and, after it, the event of a marker key written once it came (all the
// load's events, and the changes heard before the marker, precede that one). The marker key is
// left out of `mirror`.
void FollowUntilLoaded(const std::string& address, base::Channel<Event>& events,
                       base::Channel<PrefixCacheState>& states,
                       std::map<std::string, std::string>& mirror,
                       std::vector<PrefixCacheState>* seen = nullptr) {
  const std::string marker = "/store/cards/zz-marker";
  static int rounds = 0;
  const std::string token = std::to_string(++rounds);
  bool loaded = false;
  const auto deadline = base::Clock::now() + std::chrono::seconds(10);
  while (base::Clock::now() < deadline) {
    while (std::optional<PrefixCacheState> s = states.TryReceive()) {
      if (seen != nullptr) seen->push_back(*s);
      if (*s != PrefixLoaded || loaded) continue;
      loaded = true;
      ASSERT_TRUE(testsupport::RawCommand(address, {"SET", "store:cards:zz-marker", token}));
    }
    std::optional<Event> ev = NextEvent(events, std::chrono::milliseconds(50));
    if (!ev) continue;
    if (ev->prefix == marker) {
      if (loaded && ev->data == token) return;
      continue;
    }
    if (ev->deleted) {
      mirror.erase(ev->prefix);
    } else {
      mirror[ev->prefix] = ev->data;
    }
  }
  FAIL() << (loaded ? "the marker did not come" : "no PrefixLoaded");
}

// The load reads its values before it queues them; a change of a key heard meanwhile must not
// be followed by the older value the load read, neither for a new value nor for a deletion.
TEST_F(WatchTest, AChangeSeenDuringALoadWinsOverTheLoadedValue) {
  constexpr int kKeys = 100;  // read in one round
  for (int i = 0; i < kKeys; ++i) Raw({"SET", "store:cards:" + std::to_string(i), "old"});
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = Watch("/store/cards/", {WithLoadData(states)});
  // Nobody takes the events yet: once the queue is full the load holds every value it read and
  // waits for room.
  ASSERT_TRUE(WaitFor([&] { return events->size() == events->capacity(); }));
  std::vector<std::vector<std::string>> changes{{"MULTI"}};
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "store:cards:" + std::to_string(i);
    changes.push_back(i % 2 == 0 ? std::vector<std::string>{"SET", key, "new"}
                                 : std::vector<std::string>{"DEL", key});
  }
  changes.push_back({"EXEC"});
  ASSERT_TRUE(testsupport::RawCommands(server_->address(), changes));

  std::map<std::string, std::string> mirror;
  FollowUntilLoaded(server_->address(), *events, *states, mirror);
  std::map<std::string, std::string> want;
  for (int i = 0; i < kKeys; i += 2) want["/store/cards/" + std::to_string(i)] = "new";
  EXPECT_EQ(mirror, want);
}

// A subscription made again after it was lost misses what changed in between: the prefix is
// loaded again, announced and completed as the first load was.
TEST_F(WatchTest, ANewSubscriptionLoadsThePrefixAgain) {
  Raw({"SET", "store:cards:1", "one"});
  Raw({"SET", "store:cards:2", "two"});
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = Watch("/store/cards/", {WithLoadData(states)});
  std::map<std::string, std::string> mirror;
  std::vector<PrefixCacheState> seen;
  FollowUntilLoaded(server_->address(), *events, *states, mirror, &seen);
  ASSERT_EQ(mirror.size(), 2u);
  ASSERT_TRUE(Subscribed());

  ChangeWhileUnsubscribed(server_->address(),
                          {{"SET", "store:cards:1", "changed"}, {"DEL", "store:cards:2"}});
  ASSERT_TRUE(Subscribed());
  // What the new load brings, in a mirror of its own.
  std::map<std::string, std::string> reloaded;
  FollowUntilLoaded(server_->address(), *events, *states, reloaded, &seen);
  EXPECT_EQ(reloaded, (std::map<std::string, std::string>{{"/store/cards/1", "changed"}}));
  EXPECT_EQ(seen, (std::vector<PrefixCacheState>{PrefixLoading, PrefixLoaded, PrefixLoading,
                                                 PrefixLoaded}));
}

// Over the cache: the changes missed while the subscription was away reach the mirror with the
// reload, a deleted key leaves it, and a persistent mirror answers throughout.
TEST_F(WatchTest, AMirrorConvergesAfterItsSubscriptionWasLost) {
  for (bool persistent : {false, true}) {
    Raw({"FLUSHALL"});
    Raw({"SET", "store:cards:1", "one"});
    Raw({"SET", "store:cards:2", "two"});
    auto [ctx, cancel] = base::WithCancel(base::Context());
    storage::Cache options;
    options.persistent = persistent;
    auto made = engine_->Cache(ctx, options, {"/store/cards/"});
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<Cacher> cache = *made;
    ASSERT_TRUE(WaitFor([&] { return cache->IsWarm(); }));
    ASSERT_TRUE(Subscribed());

    ChangeWhileUnsubscribed(server_->address(),
                            {{"SET", "store:cards:1", "changed"}, {"DEL", "store:cards:2"}});
    bool answered_throughout = true;
    EXPECT_TRUE(WaitFor([&] {
      base::Result<std::string> one = cache->Get(MirrorOnly(ctx), "/store/cards/1");
      answered_throughout = answered_throughout && one.has_value();
      auto keys = cache->Keys(ctx, "/store/cards/");
      return cache->IsWarm() && one == "changed" && keys == std::vector<std::string>{"1"};
    })) << "persistent "
        << persistent;
    if (persistent) {
      EXPECT_TRUE(answered_throughout);
    }
    cancel();
    ASSERT_TRUE(Subscribed(0));
  }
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
