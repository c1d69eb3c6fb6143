// The prefix cache: its state machine over a scripted store, and both modes over a real etcd
// that goes away and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/url.h"
#include "storage/cache/cache.h"
#include "storage/etcd/client.h"
#include "support/etcd_server.h"

namespace storage::cache {
namespace {

using namespace std::chrono_literals;

// True when `r` failed with `err` (at any depth).
template <typename T>
bool IsErr(const base::Result<T>& r, const base::Error& err) {
  // Checks for failure first, so error() is not read from a result that holds a value. One result
  // can match two errors: a miss while offline matches both ErrDataNotFound and ErrStorageOffline.
  return !r.has_value() && base::Is(r.error(), err);
}

// Runs `pred` on the calling thread about every 5 ms, so a predicate may write to the caller's
// locals, as WaitWatch does. It may run many times and has to tolerate that.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = 10s) {
  const auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With a zero limit this is the single evaluation.
  return pred();
}

// A store whose watchers the test drives by hand: per prefix the event queue it returned and
// the state queue it was given.
class ScriptedStore final : public Storager {
 public:
  // Copies share the same two queues, so what the test sends through its copy reaches the cache.
  // `states` is null when the registration carried no state queue, as with not_load_data.
  struct Watch {
    std::shared_ptr<base::Channel<Event>> events;
    std::shared_ptr<base::Channel<PrefixCacheState>> states;
  };

  std::atomic<bool> online{true};
  std::map<std::string, std::string> values;  // what Get answers; set before use
  // Counts lookups that miss as well as hits, which lets a test show that a read did not reach the
  // store.
  std::atomic<int> gets{0};

  // Polls because the test may ask before the prefix has been registered. If no registration shows
  // up within the default limit of Eventually, the returned Watch holds two null pointers.
  Watch WaitWatch(const std::string& prefix) {
    Watch w;
    Eventually([&] {
      std::lock_guard lock(mu_);
      auto it = watches_.find(prefix);
      if (it == watches_.end()) return false;
      w = it->second;
      return true;
    });
    return w;
  }

  // Creates the event queue here but takes the state queue from the caller's options, then files
  // both under the prefix for WaitWatch. A second registration of the same prefix replaces the
  // first entry. "/broken/" is refused, to give a test a prefix that has no watcher.
  base::Result<std::shared_ptr<base::Channel<Event>>> RegisterWatcher(
      const base::Context&, std::string_view prefix, const std::vector<Option>& options) override {
    if (prefix == "/broken/") return base::Fail(base::Error::New("no watch"));
    Options opts = GetOptions(options);
    Watch w{std::make_shared<base::Channel<Event>>(kEventQueueCapacity), opts.prefix_state_ch};
    std::lock_guard lock(mu_);
    watches_[std::string(prefix)] = w;
    return w.events;
  }
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    ++gets;
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail(ErrDataNotFound);
    return it->second;
  }
  bool IsOnline() override { return online; }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Error Close(const base::Context&) override { return {}; }
  base::Error Set(const base::Context&, std::string_view, std::string_view,
                  const std::vector<Option>&) override {
    return {};
  }
  base::Error Del(const base::Context&, std::string_view) override { return {}; }
  base::Result<std::vector<std::string>> Keys(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error LockPrefix(const base::Context&, std::string_view) override { return {}; }
  base::Error UnLockPrefix(const base::Context&, std::string_view) override { return {}; }
  base::Result<std::shared_ptr<Cacher>> Cache(const base::Context&, const storage::Cache&,
                                              const std::vector<std::string>&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Error RegisterService(const base::Context&, const Service&,
                              const std::vector<Option>&) override {
    return {};
  }
  base::Error DeregisterService(const base::Context&, std::string_view) override { return {}; }
  base::Result<Service> GetService(const base::Context&, std::string_view) override {
    return base::Fail(ErrDataNotFound);
  }
  base::Result<std::vector<Service>> GetServices(const base::Context&,
                                                 const std::vector<Option>&) override {
    return std::vector<Service>{};
  }

 private:
  std::mutex mu_;
  std::map<std::string, Watch> watches_;
};

// Has to stay below ScriptedStore: RegisterWatcher uses `Options` as a type, and this function's
// name would hide that type if it were declared earlier.
storage::Cache Options(bool persistent, bool not_load_data = false) {
  storage::Cache options;
  options.persistent = persistent;
  options.not_load_data = not_load_data;
  return options;
}

// Gives each test a cancellable context and a fresh store, but no cache: the test calls Open with
// the options and prefixes it needs, then fetches each prefix's queues with WaitWatch and drives
// them through Put and State.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    store_ = std::make_shared<ScriptedStore>();
  }
  void TearDown() override {
    // The context was handed to New, so it is cancelled before the fixture lets go of the cache.
    cancel_();
    cache_.reset();
  }

  // Ends the cache and starts over with a new context and a new store.
  void Reset() {
    cancel_();
    cache_.reset();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // A new store matters when a test opens the same prefix again: in the old one WaitWatch would
    // at once find the previous cache's entry and return queues that the new cache does not read.
    store_ = std::make_shared<ScriptedStore>();
  }
  void Open(storage::Cache options, std::vector<std::string> prefixes) {
    cache_ = New(ctx_, store_, options, std::move(prefixes));
  }
  // The mirrored value, without falling back to the store.
  std::optional<std::string> Mirrored(const std::string& key) {
    // Taking the store offline for the call makes a key that is not mirrored fail instead of being
    // fetched. The earlier setting is put back, so a test that went offline itself stays offline.
    // Every failure becomes nullopt, including a key outside all prefixes.
    const bool was = store_->online.exchange(false);
    base::Result<std::string> v = cache_->Get(ctx_, key);
    store_->online = was;
    if (!v) return std::nullopt;
    return *v;
  }
  // Sends an update, not a deletion. The key is the full one and is not checked against the prefix
  // of `w`. A failed ASSERT here leaves this helper, not the calling test.
  void Put(const ScriptedStore::Watch& w, const std::string& key, const std::string& value) {
    ASSERT_TRUE(w.events->Send(ctx_, Event{key, value, false}));
  }
  // Needs a watch with a state queue, so not one from a cache opened with not_load_data.
  void State(const ScriptedStore::Watch& w, PrefixCacheState s) {
    ASSERT_TRUE(w.states->Send(ctx_, s));
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<ScriptedStore> store_;
  std::shared_ptr<Cache> cache_;
};

TEST_F(CacheTest, RoutesKeysToTheFirstMatchingPrefix) {
  Open({}, {"/store/sessions/", "/store/cards/", "/store/cards/vip/"});
  auto sessions = store_->WaitWatch("/store/sessions/");
  auto cards = store_->WaitWatch("/store/cards/");
  auto vip = store_->WaitWatch("/store/cards/vip/");
  Put(cards, "/store/cards/1", "c1");
  // This key fits two of the prefixes. The value goes into the mirror of the vip prefix, but
  // lookups go to "/store/cards/", which is listed earlier, so "from-cards" is the answer expected
  // below.
  Put(vip, "/store/cards/vip/2", "from-vip");
  Put(cards, "/store/cards/vip/2", "from-cards");
  ASSERT_TRUE(Eventually([&] { return Mirrored("/store/cards/vip/2") == "from-cards"; }));
  // Needs no wait of its own: it was sent before "from-cards" on the same queue, and that one has
  // been seen.
  EXPECT_EQ(Mirrored("/store/cards/1"), "c1");
  EXPECT_EQ(Mirrored("/store/sessions/1"), std::nullopt);

  // The store is online here, yet the error is about the prefix and not about missing data: a key
  // outside the configured prefixes is not looked up in the store.
  base::Result<std::string> outside = cache_->Get(ctx_, "/other/1");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(),
            "prefix not found in cache error: prefix \"/other/1\" not found");
  EXPECT_EQ(cache_->Keys(ctx_, "/other/").error().text(),
            "prefix not found in cache error: prefix \"/other/\" not found");
}

TEST_F(CacheTest, MissingKeyGoesToTheStoreOnlyWhileOnline) {
  Open({}, {"/store/clients/"});
  auto w = store_->WaitWatch("/store/clients/");
  store_->values["/store/clients/7"] = "from-store";
  // The mirror is empty and the store online, so the value comes from the store.
  EXPECT_EQ(cache_->Get(ctx_, "/store/clients/7").value_or("?"), "from-store");
  EXPECT_EQ(Mirrored("/store/clients/7"), std::nullopt);  // not put into the mirror

  // Under MirrorOnly the store is not asked.
  const int gets = store_->gets;
  // The store is online and does hold this key, so the failure comes from MirrorOnly alone.
  base::Result<std::string> lacking = cache_->Get(MirrorOnly(ctx_), "/store/clients/7");
  ASSERT_FALSE(lacking.has_value());
  EXPECT_EQ(lacking.error(), ErrNotMirrored);
  EXPECT_EQ(store_->gets, gets);

  store_->online = false;
  // Offline, the plain and the MirrorOnly context have to fail alike, with both errors in one
  // result rather than ErrNotMirrored.
  for (const base::Context& ctx : {ctx_, MirrorOnly(ctx_)}) {
    base::Result<std::string> missing = cache_->Get(ctx, "/store/clients/8");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsErr(missing, ErrDataNotFound));
    EXPECT_TRUE(IsErr(missing, ErrStorageOffline));
  }
  EXPECT_EQ(store_->gets, gets);
  base::Result<std::string> missing = cache_->Get(ctx_, "/store/clients/8");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsErr(missing, ErrDataNotFound));
  EXPECT_TRUE(IsErr(missing, ErrStorageOffline));
  // Pins the joined text too: the missing data comes first, then the reason, separated by a
  // newline.
  EXPECT_EQ(missing.error().text(), "data not found\nstorage is offline");
  EXPECT_FALSE(cache_->IsOnline());

  // Events still reach the mirror while the store reports itself offline, so the plain Get below
  // can succeed without Mirrored.
  Put(w, "/store/clients/9", "{\"id\":\"s\"}");
  ASSERT_TRUE(Eventually([&] { return cache_->Get(ctx_, "/store/clients/9").has_value(); }));
  Service decoded;
  // Returns an error, so false means that the mirrored JSON was decoded into `decoded`.
  EXPECT_FALSE(cache_->GetEncoded(ctx_, "/store/clients/9", decoded));
  EXPECT_EQ(decoded.id, "s");
}

TEST_F(CacheTest, KeysCutTheGivenText) {
  Open(Options(false, true), {"/store/clients/"});
  auto w = store_->WaitWatch("/store/clients/");
  EXPECT_EQ(w.states, nullptr);  // no loading asked for
  Put(w, "/store/clients/card/1", "a");
  Put(w, "/store/clients/car/2", "b");
  // "car/2" was sent last on this queue, so once it is visible "card/1" is mirrored as well.
  ASSERT_TRUE(Eventually([&] { return Mirrored("/store/clients/car/2").has_value(); }));
  // What is cut is the text passed to Keys, not the registered prefix: "/store/clients/card/1"
  // gives "1", not "card/1". The key under "car/" does not begin with "card/" and is left out.
  EXPECT_EQ(cache_->Keys(ctx_, "/store/clients/card/").value(), std::vector<std::string>{"1"});
  EXPECT_EQ(cache_->Keys(ctx_, "/store/clients/").value().size(), 2u);
  EXPECT_FALSE(cache_->IsWarm());  // without loading never warm
}

TEST_F(CacheTest, HandlersRunBeforeTheMirrorChanges) {
  Open({}, {"/a/", "/b/"});
  auto a = store_->WaitWatch("/a/");
  std::vector<std::string> seen;  // written by the worker of /a/ only
  std::atomic<int> calls{0};
  // The handler reads the cache for the very key being changed, so it records the value from
  // before the event. This also requires that Get can be called from inside a handler.
  cache_->AddHandler("/a/", [&](const base::Context& ctx, const Event& ev) -> base::Error {
    base::Result<std::string> before = cache_->Get(ctx, ev.prefix);
    seen.push_back(ev.String() + " before=" + before.value_or("<none>"));
    ++calls;
    // A failing handler must not hold back the change: the second event still finds "x", which the
    // first one stored.
    return base::Error::New("ignored");
  });
  std::atomic<int> stray{0};
  // "/a" without the final slash is not one of the configured prefixes, so this handler must not
  // be called, although the keys begin with that text.
  cache_->AddHandler("/a", [&](const base::Context&, const Event&) -> base::Error {
    ++stray;
    return {};
  });
  store_->online = false;
  Put(a, "/a/1", "x");
  Put(a, "/a/1", "y");
  ASSERT_TRUE(a.events->Send(ctx_, Event{"/a/1", "", true}));
  // `calls` is raised after each push_back, so seeing 3 here means that `seen` is complete and can
  // be read from this thread.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"prefix[/a/1] deleted[false] data[x] before=<none>",
                                            "prefix[/a/1] deleted[false] data[y] before=x",
                                            "prefix[/a/1] deleted[true] data[] before=y"}));
  EXPECT_EQ(stray.load(), 0);
}

TEST_F(CacheTest, NonPersistentReloadStartsEmpty) {
  Open({}, {"/s/", "/c/"});
  auto s = store_->WaitWatch("/s/");
  auto c = store_->WaitWatch("/c/");
  EXPECT_FALSE(cache_->IsWarm());
  State(s, PrefixLoading);
  Put(s, "/s/1", "one");
  State(s, PrefixLoaded);
  ASSERT_TRUE(Eventually([&] { return Mirrored("/s/1").has_value(); }));
  EXPECT_FALSE(cache_->IsWarm());  // /c/ has not loaded yet
  State(c, PrefixLoading);
  // A load without a single event is complete too: an empty prefix does not keep the cache from
  // being warm.
  State(c, PrefixLoaded);
  ASSERT_TRUE(Eventually([&] { return cache_->IsWarm(); }));

  // One prefix going offline is enough to end warmth for the whole cache, though "/c/" is still
  // loaded.
  State(s, PrefixOffline);
  ASSERT_TRUE(Eventually([&] { return !cache_->IsWarm(); }));
  EXPECT_EQ(Mirrored("/s/1"), "one");  // offline: last form kept
  State(s, PrefixLoading);
  // Without persistence the old keys go as soon as the reload begins, before any PrefixLoaded.
  ASSERT_TRUE(Eventually([&] { return !Mirrored("/s/1").has_value(); }));
}

TEST_F(CacheTest, PersistentReloadKeepsAnsweringThenSwaps) {
  Open(Options(true), {"/s/"});
  auto s = store_->WaitWatch("/s/");
  State(s, PrefixLoading);
  Put(s, "/s/kept", "1");
  Put(s, "/s/gone", "2");
  State(s, PrefixLoaded);
  ASSERT_TRUE(Eventually([&] { return cache_->IsWarm() && Mirrored("/s/gone").has_value(); }));

  State(s, PrefixOffline);
  State(s, PrefixLoading);
  // Waits for the state change to be applied, since the cache was still warm from the first load.
  ASSERT_TRUE(Eventually([&] { return !cache_->IsWarm(); }));
  Put(s, "/s/kept", "1b");
  // The new value is answered before the reload has finished, so a persistent reload updates keys
  // while it runs.
  ASSERT_TRUE(Eventually([&] { return Mirrored("/s/kept") == "1b"; }));
  EXPECT_EQ(Mirrored("/s/gone"), "2");  // still answered during the reload
  State(s, PrefixLoaded);
  ASSERT_TRUE(Eventually([&] { return cache_->IsWarm(); }));
  // "/s/gone" was not sent again during the reload, so its end drops it. There is no wait here:
  // once the cache reports warm, the old key must already be gone.
  EXPECT_EQ(Mirrored("/s/gone"), std::nullopt);
  EXPECT_EQ(Mirrored("/s/kept"), "1b");
}

// States and events go through two queues; a load's events must never land before the
// PrefixLoading that announces them, or the reload would wipe them.
TEST_F(CacheTest, LoadEventsFollowTheirLoadingState) {
  for (bool persistent : {false, true}) {
    Open(Options(persistent), {"/s/"});
    auto s = store_->WaitWatch("/s/");
    // The order of two queues is a matter of timing, so the same short load is repeated to give a
    // wrong order many chances to show.
    for (int round = 0; round < 50; ++round) {
      State(s, PrefixLoading);
      Put(s, "/s/k", std::to_string(round));
      State(s, PrefixLoaded);
      // A lost event would never show up.
      ASSERT_TRUE(Eventually([&] {
        // The value carries the round number, so a "/s/k" left over from an earlier round cannot
        // satisfy the check.
        return cache_->IsWarm() && Mirrored("/s/k") == std::to_string(round);
      })) << persistent
          << " " << round;
      State(s, PrefixOffline);
      ASSERT_TRUE(Eventually([&] { return !cache_->IsWarm(); }));
    }
    Reset();
  }
}

// A load is warm only with every key of it: its end is applied after the events the store sent
// before it, however far behind them the feed is.
TEST_F(CacheTest, ALoadIsWarmOnlyWithEveryKeyOfIt) {
  constexpr int kKeys = 300;
  for (bool persistent : {false, true}) {
    Open(Options(persistent), {"/s/"});
    auto s = store_->WaitWatch("/s/");
    for (int round = 0; round < 20; ++round) {
      // The dash keeps rounds apart: the tag of round 1 is "1-", which does not match a key of
      // round 11 such as "11-5".
      const std::string tag = std::to_string(round) + "-";
      State(s, PrefixLoading);
      for (int i = 0; i < kKeys; ++i) Put(s, "/s/" + tag + std::to_string(i), "v");
      State(s, PrefixLoaded);
      // Looked at the moment it turns warm, not some time after.
      const auto deadline = base::Clock::now() + 10s;
      // Spins without sleeping, because a pause would give late events time to land and hide a
      // load that was declared warm too early.
      while (!cache_->IsWarm() && base::Clock::now() < deadline) {
      }
      ASSERT_TRUE(cache_->IsWarm());
      base::Result<std::vector<std::string>> keys = cache_->Keys(ctx_, "/s/");
      ASSERT_TRUE(keys);
      size_t of_this_load = 0;
      // Keys has already cut "/s/", so each name starts with its round's tag, and names from other
      // rounds are not counted.
      for (const std::string& key : *keys) of_this_load += key.starts_with(tag) ? 1 : 0;
      ASSERT_EQ(of_this_load, size_t{kKeys}) << "persistent " << persistent << ", round " << round;
      State(s, PrefixOffline);
      // Without this wait the spin in the next round could see the warmth of this one and count
      // keys too early.
      ASSERT_TRUE(Eventually([&] { return !cache_->IsWarm(); }));
    }
    Reset();
  }
}

// Holds the feed task inside a handler until released, so that the test can queue events and
// states behind it and have the feed find them all at once.
class FeedGate {
 public:
  // Runs on the feed and blocks it. Waiting releases the mutex, so WaitEntered and Open can get in
  // meanwhile. After 10 seconds it gives up, so a test that fails before Open does not leave the
  // feed stuck.
  base::Error Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
    return {};
  }
  // True once the feed is inside Enter, which means that whatever is sent from then on queues up
  // behind it. False if that takes longer than 10 seconds.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  // The gate stays open from here on, and a later Enter passes straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// A feed that lags behind its watcher finds a change from before a reconnect and the
// PrefixLoading of the reload waiting together. The change belongs to the mirror before the
// reload; applied after the PrefixLoading, a key deleted while the prefix was not watched would
// stay in the fresh mirror for good.
TEST_F(CacheTest, AStateNeverOvertakesEarlierEvents) {
  for (bool persistent : {false, true}) {
    Open(Options(persistent), {"/s/"});
    auto s = store_->WaitWatch("/s/");
    FeedGate gate;
    // Sees every event of the prefix but stops at the marker key "/s/gate"; the others pass
    // without delay.
    cache_->AddHandler("/s/", [&](const base::Context&, const Event& ev) -> base::Error {
      return ev.prefix == "/s/gate" ? gate.Enter() : base::Error();
    });
    State(s, PrefixLoading);
    Put(s, "/s/kept", "1");
    State(s, PrefixLoaded);
    ASSERT_TRUE(Eventually([&] { return cache_->IsWarm(); }));

    Put(s, "/s/gate", "");
    // Sending before the feed is held would let it handle the next event and the states one by
    // one, and they would not be found waiting together.
    ASSERT_TRUE(gate.WaitEntered());
    // Behind the held feed: the last change before the connection was lost, then the reload,
    // in which the key no longer exists.
    Put(s, "/s/gone", "stale");
    State(s, PrefixOffline);
    State(s, PrefixLoading);
    gate.Open();
    Put(s, "/s/kept", "1");
    // PrefixLoaded is held back until the reload is seen to have begun. Otherwise the warm check
    // after it could be met by the first load.
    ASSERT_TRUE(Eventually([&] { return !cache_->IsWarm(); }));
    State(s, PrefixLoaded);
    ASSERT_TRUE(Eventually([&] { return cache_->IsWarm(); })) << persistent;
    EXPECT_EQ(Mirrored("/s/gone"), std::nullopt) << "persistent " << persistent;
    EXPECT_EQ(Mirrored("/s/kept"), "1");
    // The handler refers to `gate`, so the cache is ended while `gate` still exists.
    Reset();
  }
}

TEST_F(CacheTest, PrefixWithoutWatcherStaysEmpty) {
  Open({}, {"/broken/", "/ok/"});
  store_->WaitWatch("/ok/");
  store_->values["/broken/1"] = "direct";
  // The refused watch does not remove the prefix: the key is still routed, is missing from the
  // empty mirror, and is fetched from the store.
  EXPECT_EQ(cache_->Get(ctx_, "/broken/1").value_or("?"), "direct");
  EXPECT_FALSE(cache_->IsWarm());
}

TEST(CacheEmpty, NoPrefixesIsWarm) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cache = New(ctx, std::make_shared<ScriptedStore>(), {}, {});
  // With no prefix to wait for, the cache is warm right after New, so there is nothing to poll.
  EXPECT_TRUE(cache->IsWarm());
  cancel();
}

// ---- over a real etcd ----

// The prefix `prefix` of `cache` as its metrics see it.
PrefixStats StatsOf(const Cacher& cache, const std::string& prefix) {
  for (const PrefixStats& p : cache.prefix_stats()) {
    if (p.prefix == prefix) return p;
  }
  // ADD_FAILURE does not leave the function, so default stats are returned and the caller's checks
  // carry on.
  ADD_FAILURE() << "no prefix " << prefix;
  return {};
}

// Takes one cache through load, outage and reload against a real server. Both modes must give the
// same results, because the checks look at the settled states and not at the middle of the reload.
void RestartRoundTrip(bool persistent) {
  auto server = testsupport::EtcdServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::URL url = base::ParseURL((*server)->url("dial_timeout=500ms")).value();
  etcd::Config config = etcd::makeConfig(ctx, url).value();
  config.watch_retry_pause = 300ms;
  std::shared_ptr<etcd::Client> store = etcd::Client::NewWithConfig(ctx, config);
  // Set returns an error, so ASSERT_FALSE means that the write succeeded. The keys are written
  // before the cache exists, so it has to pick them up by loading.
  ASSERT_FALSE(store->Set(ctx, "/store/cards/1", "c1", {}));
  ASSERT_FALSE(store->Set(ctx, "/store/cards/2", "c2", {}));
  ASSERT_FALSE(store->Set(ctx, "/store/sessions/1", "s1", {}));

  base::Result<std::shared_ptr<Cacher>> made =
      store->Cache(ctx, Options(persistent), {"/store/sessions/", "/store/cards/"});
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Cacher> cache = *made;
  ASSERT_TRUE(Eventually([&] { return cache->IsWarm(); }));
  EXPECT_EQ(cache->Get(ctx, "/store/cards/2").value_or("?"), "c2");
  const PrefixStats cards = StatsOf(*cache, "/store/cards/");
  EXPECT_TRUE(cards.online);
  EXPECT_EQ(cards.keys, 2u);
  EXPECT_EQ(cards.loads, 1u);
  EXPECT_EQ(StatsOf(*cache, "/store/sessions/").keys, 1u);
  ConnectionStats connection = store->connection_stats();
  EXPECT_TRUE(connection.connected);
  EXPECT_EQ(connection.reconnects, 0u);

  (*server)->Stop();
  // Losing the server is noticed with a delay, so both signs are polled for together.
  ASSERT_TRUE(Eventually([&] { return !cache->IsWarm() && !cache->IsOnline(); }));
  // The mirror keeps its keys, but says it no longer follows the store.
  ASSERT_TRUE(Eventually([&] { return !StatsOf(*cache, "/store/cards/").online; }));
  EXPECT_EQ(StatsOf(*cache, "/store/cards/").keys, 2u);
  EXPECT_FALSE(store->connection_stats().connected);
  EXPECT_EQ(cache->Get(ctx, "/store/cards/1").value_or("?"), "c1");  // from the mirror
  base::Result<std::string> missing = cache->Get(ctx, "/store/cards/9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsErr(missing, ErrDataNotFound));
  EXPECT_TRUE(IsErr(missing, ErrStorageOffline));

  ASSERT_FALSE((*server)->Restart());
  // The writes below go straight to the server, so the client has to be connected again first.
  ASSERT_TRUE(Eventually([&] { return store->IsOnline(); }));
  // Changed while the cache was not watching: the reload brings it in, and drops what is gone.
  ASSERT_FALSE(store->Set(ctx, "/store/cards/3", "c3", {}));
  ASSERT_FALSE(store->Del(ctx, "/store/cards/2"));
  ASSERT_TRUE(Eventually([&] { return cache->IsWarm(); }, 15s));
  // Warmth alone does not show that the two changes above have arrived, so the keys are polled
  // separately. A failed Keys call counts as an empty list and is tried again.
  ASSERT_TRUE(Eventually([&] {
    auto keys = cache->Keys(ctx, "/store/cards/").value_or(std::vector<std::string>{});
    std::sort(keys.begin(), keys.end());
    return keys == std::vector<std::string>{"1", "3"};
  }));
  EXPECT_EQ(cache->Get(ctx, "/store/sessions/1").value_or("?"), "s1");
  const PrefixStats reloaded = StatsOf(*cache, "/store/cards/");
  EXPECT_TRUE(reloaded.online);
  EXPECT_EQ(reloaded.keys, 2u);
  // The first load and the one after the restart.
  EXPECT_EQ(reloaded.loads, 2u);
  // `cards` is the snapshot from before the outage, so this shows that the prefix has received
  // events since.
  EXPECT_GT(reloaded.last_event, cards.last_event);
  connection = store->connection_stats();
  EXPECT_TRUE(connection.connected);
  EXPECT_EQ(connection.reconnects, 1u);
  EXPECT_EQ(connection.failovers, 0u);
  cancel();
  // The cache was made by the store, so it is released first, after the context of both has been
  // cancelled.
  cache.reset();
  store.reset();
}

TEST(CacheOverEtcd, PersistentAcrossRestart) { RestartRoundTrip(true); }
TEST(CacheOverEtcd, NonPersistentAcrossRestart) { RestartRoundTrip(false); }

}  // namespace
}  // namespace storage::cache
