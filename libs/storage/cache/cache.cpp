#include "storage/cache/cache.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "clog/clog.h"

namespace storage::cache {

namespace {

// Room of the prefix state queue given to the watcher.
constexpr size_t kStateQueueCapacity = 3;
// Events of one prefix applied in one turn of the feed task, so that a load does not hold up
// the other prefixes' changes.
constexpr size_t kBatchLimit = 64;

}  // namespace

// One prefix's queues, and the states taken from the watcher that wait for their turn.
//
// States and events come in two queues, so the order in which the watcher sent them is taken
// down as it sends: the state queue's notification runs under that queue's lock right after
// each state is accepted, and notes how many events the watcher had sent by then. A state is
// applied once exactly that many events are in the mirror.
struct Cache::Feed {
  Feed(size_t index, const base::Context& ctx)
      : index(index), ctx(ctx), log(clog::Entry(ctx).WithField("func", "cache.prefixWorker")) {}

  // Runs for every state the watcher sends, in the order they enter the queue.
  void NoteState() {
    std::lock_guard lock(marks_mu);
    if (!counting) return;  // the call made when the notification is installed
    const base::Channel<Event>* sent = events_sent.load(std::memory_order_acquire);
    // Until RegisterWatcher returned, a watcher has sent at most its first state, which
    // announces its first load and so comes before any event.
    marks.push_back(sent == nullptr ? 0 : sent->sent());
  }

  const size_t index;
  const base::Context ctx;  // the prefix's: the context its handlers get
  const clog::LogEntry log;
  std::shared_ptr<base::Channel<Event>> events;
  std::shared_ptr<base::Channel<PrefixCacheState>> states;
  // The event queue once RegisterWatcher returned it, for NoteState.
  std::atomic<const base::Channel<Event>*> events_sent{nullptr};

  std::mutex marks_mu;
  bool counting = false;       // guarded by marks_mu
  std::deque<uint64_t> marks;  // guarded by marks_mu: per state in the queue, events before it

  // Touched by the feed task only.
  struct Pending {
    PrefixCacheState state;
    uint64_t after;  // applied once this many events are
  };
  std::deque<Pending> pending;
  uint64_t applied = 0;  // events taken into the mirror
  bool closed = false;   // the event queue ended
};

std::shared_ptr<Cache> New(const base::Context& ctx, std::shared_ptr<Storager> store,
                           const storage::Cache& options, std::vector<std::string> prefixes) {
  return Cache::New(ctx, std::move(store), options, std::move(prefixes));
}

Cache::Cache(std::shared_ptr<Storager> store, const storage::Cache& options,
             std::vector<std::string> prefixes)
    : store_(std::move(store)), options_(options), prefixes_(std::move(prefixes)) {
  absl::MutexLock lock(&mu_);
  data_.resize(prefixes_.size());
  data_new_.resize(prefixes_.size());
  warmed_.assign(prefixes_.size(), false);
  loads_.assign(prefixes_.size(), 0);
  // Until its first event a prefix reports the time the cache was built.
  last_event_.assign(prefixes_.size(), base::Clock::now());
}

std::shared_ptr<Cache> Cache::New(const base::Context& ctx, std::shared_ptr<Storager> store,
                                  const storage::Cache& options,
                                  std::vector<std::string> prefixes) {
  std::shared_ptr<Cache> cache(new Cache(std::move(store), options, std::move(prefixes)));
  // The task gets a bare pointer: an owning one would let the task keep its own cache alive, and
  // the destructor that stops it would not run.
  Cache* self = cache.get();
  cache->feed_ = base::Task(ctx, "cache-feed", [self](const base::Context& c) { self->Run(c); });
  return cache;
}

Cache::~Cache() { feed_.Stop(); }

void Cache::Wake() {
  std::lock_guard lock(wake_mu_);
  // Set under the mutex, so that a wake cannot fall between the sleeper's test of the flag and its
  // sleep and be lost.
  ready_ = true;
  wake_cv_.notify_one();
}

base::Result<std::unique_ptr<Cache::Feed>> Cache::prefixWorker(const base::Context& ctx,
                                                               size_t index) {
  const std::string& prefix = prefixes_[index];
  {
    absl::MutexLock lock(&mu_);
    data_[index] = std::make_unique<Mirror>();
  }
  auto feed = std::make_unique<Feed>(index, clog::WithField(ctx, "prefix", prefix));
  feed->states = std::make_shared<base::Channel<PrefixCacheState>>(kStateQueueCapacity);
  Feed* f = feed.get();
  feed->states->OnReady([this, f] {
    f->NoteState();
    Wake();
  });
  {
    std::lock_guard lock(feed->marks_mu);
    feed->counting = true;
  }
  std::vector<Option> options;
  if (!options_.not_load_data) options.push_back(WithLoadData(feed->states));
  base::Result<std::shared_ptr<base::Channel<Event>>> events =
      store_->RegisterWatcher(feed->ctx, prefix, options);
  if (!events) {
    feed->states->OnReady(nullptr);
    return base::Fail(base::Error::Wrap(
        fmt::format("register prefix {} watcher error", base::Quote(prefix)), events.error()));
  }
  feed->events = std::move(*events);
  feed->events_sent.store(feed->events.get(), std::memory_order_release);
  feed->events->OnReady([this] { Wake(); });
  return feed;
}

void Cache::Run(const base::Context& ctx) {
  std::vector<std::unique_ptr<Feed>> feeds;
  {
    clog::LogEntry log = clog::Entry(ctx).WithField("func", "cache.New");
    for (size_t i = 0; i < prefixes_.size() && !ctx.Done(); ++i) {
      base::Result<std::unique_ptr<Feed>> feed = prefixWorker(ctx, i);
      if (!feed) {
        log.Errorf("init prefix {} worker error: {}", base::Quote(prefixes_[i]),
                   feed.error().text());
        // A failed prefix gets no feed, so positions in `feeds` and `prefixes_` can differ; each
        // Feed therefore carries its own index.
        continue;
      }
      feeds.push_back(std::move(*feed));
    }
  }
  base::CancelRegistration on_end = ctx.OnCancel([this] { Wake(); });
  while (!ctx.Done()) {
    {
      std::lock_guard lock(wake_mu_);
      // Cleared before the round, not after it: whatever arrives while the feeds are served sets
      // it again, and the wait below returns at once.
      ready_ = false;
    }
    bool busy = false;
    for (const std::unique_ptr<Feed>& feed : feeds) {
      if (ctx.Done()) break;
      // Serve stands left of the ||, so a feed is served even when an earlier one was already
      // busy.
      busy = Serve(*feed) || busy;
    }
    if (busy) continue;
    // Nothing anywhere: sleep until a queue gets something (or got it during the round).
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait(lock, [&] { return ready_ || ctx.Done(); });
  }
  // The queues outlive the cache in the watchers' hands: they must not call it any more.
  for (const std::unique_ptr<Feed>& feed : feeds) feed->events->OnReady(nullptr);
  for (const std::unique_ptr<Feed>& feed : feeds) feed->states->OnReady(nullptr);
}

bool Cache::ApplyStates(Feed& feed) {
  bool busy = false;
  while (std::optional<PrefixCacheState> s = feed.states->TryReceive()) {
    uint64_t after = 0;
    {
      std::lock_guard lock(feed.marks_mu);
      // Noted before the state left the queue's lock, so it is there.
      after = feed.marks.front();
      feed.marks.pop_front();
    }
    feed.pending.push_back({*s, after});
    busy = true;
  }
  while (!feed.pending.empty() && feed.pending.front().after <= feed.applied) {
    ApplyState(feed.log, feed.index, feed.pending.front().state);
    feed.pending.pop_front();
    busy = true;
  }
  return busy;
}

bool Cache::Serve(Feed& feed) {
  if (feed.closed) return false;
  bool busy = false;
  for (size_t n = 0; n < kBatchLimit; ++n) {
    // The event first: every state sent before it is then in the state queue, and those go
    // before it.
    std::optional<Event> ev = feed.events->TryReceive();
    busy = ApplyStates(feed) || busy;
    if (!ev) {
      if (feed.events->closed() && feed.events->size() == 0) feed.closed = true;
      break;
    }
    fire(feed.ctx, feed.index, *ev);
    event(feed.index, *ev);
    ++feed.applied;
    busy = true;
  }
  return busy;
}

void Cache::fire(const base::Context& ctx, size_t index, const Event& ev) {
  std::vector<EventHandler> handlers;
  {
    absl::ReaderMutexLock lock(&mu_);
    auto it = handlers_.find(prefixes_[index]);
    if (it == handlers_.end()) return;
    // Copied so that the handlers run without the lock; a handler may then call AddHandler, which
    // locks mu_ exclusively. One added meanwhile sees only later events.
    handlers = it->second;
  }
  for (const EventHandler& handler : handlers) handler(ctx, ev);
}

void Cache::event(size_t index, const Event& ev) {
  const base::Clock::time_point now = base::Clock::now();
  absl::MutexLock lock(&mu_);
  last_event_[index] = now;
  Mirror* data = data_[index].get();
  // Non-null only while a persistent reload is under way. Both mirrors then take the change, so
  // the old one stays current for readers until the swap.
  Mirror* fresh = options_.persistent ? data_new_[index].get() : nullptr;
  if (ev.deleted) {
    if (data != nullptr) data->erase(ev.prefix);
    if (fresh != nullptr) fresh->erase(ev.prefix);
    return;
  }
  if (data != nullptr) data->insert_or_assign(ev.prefix, ev.data);
  if (fresh != nullptr) fresh->insert_or_assign(ev.prefix, ev.data);
}

void Cache::ApplyState(const clog::LogEntry& log, size_t index, PrefixCacheState s) {
  std::unique_ptr<Mirror> dropped;  // freed after the lock: a large mirror takes a while
  {
    absl::MutexLock lock(&mu_);
    // Any other state makes the prefix cold, yet PrefixOffline leaves the mirror's content in
    // place and Get goes on answering from it.
    warmed_[index] = s == PrefixLoaded;
    switch (s) {
      case PrefixOffline: log.Warnf("prefix is in offline mode"); break;
      case PrefixLoading:
        if (options_.persistent) {
          log.Warnf("create new cache data of prefix");
          // A load that starts before the previous one completed throws away the half-filled
          // mirror and begins with an empty one.
          dropped = std::exchange(data_new_[index], std::make_unique<Mirror>());
        } else {
          log.Warnf("prefix data was cleared");
          dropped = std::exchange(data_[index], std::make_unique<Mirror>());
        }
        break;
      case PrefixLoaded:
        // A PrefixLoaded with no second mirror waiting keeps the present one and only counts the
        // load.
        if (options_.persistent && data_new_[index] != nullptr) {
          log.Warnf("prefix persistent data cache was updated with {} keys",
                    data_new_[index]->size());
          dropped = std::exchange(data_[index], std::move(data_new_[index]));
          data_new_[index] = nullptr;
        }
        ++loads_[index];
        log.Warnf("prefix data was loaded");
        break;
      default: break;
    }
  }
}

void Cache::AddHandler(std::string_view prefix, EventHandler handler) {
  absl::MutexLock lock(&mu_);
  handlers_[std::string(prefix)].push_back(std::move(handler));
}

base::Error Cache::Close(const base::Context& ctx) {
  // Closes the store only; the feed task runs on until its context ends or the cache is destroyed.
  store_->Close(ctx);
  return {};
}

base::Result<size_t> Cache::prefixIndex(std::string_view key) const {
  for (size_t i = 0; i < prefixes_.size(); ++i) {
    // The first match in list order wins: with "/a" listed before "/a/b", the key "/a/b/c" belongs
    // to "/a".
    if (key.starts_with(prefixes_[i])) return i;
  }
  return base::Fail(base::Error::New(fmt::format("prefix {} not found", base::Quote(key))));
}

base::Result<std::string> Cache::Get(const base::Context& ctx, std::string_view key) {
  base::Result<size_t> index = prefixIndex(key);
  if (!index)
    return base::Fail(base::Error::Wrap("prefix not found in cache error", index.error()));
  {
    absl::ReaderMutexLock lock(&mu_);
    if (const Mirror* data = data_[*index].get(); data != nullptr) {
      if (auto it = data->find(absl::string_view(key.data(), key.size())); it != data->end()) {
        return it->second;
      }
    }
  }
  // Tested before MirrorOnly, so such a caller also gets ErrDataNotFoundOffline while the store is
  // down. The lock is already released, so a slow store read holds up no writer.
  if (!store_->IsOnline()) return base::Fail(ErrDataNotFoundOffline);
  if (IsMirrorOnly(ctx)) return base::Fail(ErrNotMirrored);
  return store_->Get(ctx, key);
}

bool Cache::IsOnline() { return store_->IsOnline(); }

bool Cache::IsWarm() {
  absl::ReaderMutexLock lock(&mu_);
  for (bool warm : warmed_) {
    if (!warm) return false;
  }
  return true;
}

std::vector<PrefixStats> Cache::prefix_stats() const {
  std::vector<PrefixStats> out(prefixes_.size());
  absl::ReaderMutexLock lock(&mu_);
  for (size_t i = 0; i < prefixes_.size(); ++i) {
    out[i].prefix = prefixes_[i];
    out[i].online = warmed_[i];
    out[i].keys = data_[i] == nullptr ? 0 : data_[i]->size();
    out[i].loads = loads_[i];
    out[i].last_event = last_event_[i];
  }
  return out;
}

base::Result<std::vector<std::string>> Cache::Keys(const base::Context&, std::string_view prefix) {
  base::Result<size_t> index = prefixIndex(prefix);
  if (!index)
    return base::Fail(base::Error::Wrap("prefix not found in cache error", index.error()));
  std::vector<std::string> names;
  absl::ReaderMutexLock lock(&mu_);
  if (const Mirror* data = data_[*index].get(); data != nullptr) {
    for (const auto& [key, value] : *data) {
      // Names come in the map's arbitrary order and keep a leading slash: under "/srv" the key
      // "/srv/a" gives "/a". The store is not asked, so a prefix still empty gives an empty list.
      if (key.starts_with(prefix)) names.emplace_back(key.substr(prefix.size()));
    }
  }
  return names;
}

}  // namespace storage::cache
