#include "storage/cache/cache.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "base/strings.h"
#include "clog/clog.h"

namespace storage::cache {

namespace {

// Room of the prefix state queue given to the watcher.
constexpr size_t kStateQueueCapacity = 3;
// Events taken from the watcher but not yet applied; small, so that the worker still paces
// the load.
constexpr size_t kPendingLimit = 16;

}  // namespace

// The hand-over between the forwarder of a prefix's events and its worker.
struct Cache::Feed {
  std::shared_ptr<base::Channel<Event>> events;
  std::shared_ptr<base::Channel<PrefixCacheState>> states;

  std::mutex mu;
  std::condition_variable room;
  std::deque<Event> pending;      // guarded by mu
  bool closed = false;            // guarded by mu: the event queue ended
  base::CancelFunc wake_worker;   // guarded by mu: set while the worker sleeps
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
}

std::shared_ptr<Cache> Cache::New(const base::Context& ctx, std::shared_ptr<Storager> store,
                                  const storage::Cache& options,
                                  std::vector<std::string> prefixes) {
  std::shared_ptr<Cache> cache(new Cache(std::move(store), options, std::move(prefixes)));
  Cache* self = cache.get();
  cache->startup_ = base::Task(ctx, "cache-new", [self](const base::Context& c) {
    clog::LogEntry log = clog::Entry(c).WithField("func", "cache.New");
    for (size_t i = 0; i < self->prefixes_.size() && !c.Done(); ++i) {
      if (base::Error err = self->prefixWorker(c, i); err) {
        log.Errorf("init prefix {} worker error: {}", base::Quote(self->prefixes_[i]), err.text());
      }
    }
  });
  return cache;
}

Cache::~Cache() {
  startup_.Stop();
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

void Cache::startTask(const base::Context& ctx, std::string name,
                      std::function<void(const base::Context&)> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(ctx, std::move(name), std::move(fn));
}

base::Error Cache::prefixWorker(const base::Context& ctx, size_t index) {
  const std::string& prefix = prefixes_[index];
  base::Context pctx = clog::WithField(ctx, "prefix", prefix);
  {
    absl::MutexLock lock(&mu_);
    data_[index] = std::make_unique<Mirror>();
  }
  auto feed = std::make_shared<Feed>();
  feed->states = std::make_shared<base::Channel<PrefixCacheState>>(kStateQueueCapacity);
  std::vector<Option> options;
  if (!options_.not_load_data) options.push_back(WithLoadData(feed->states));
  base::Result<std::shared_ptr<base::Channel<Event>>> events =
      store_->RegisterWatcher(pctx, prefix, options);
  if (!events) {
    return base::Error::Wrap(fmt::format("register prefix {} watcher error", base::Quote(prefix)),
                             events.error());
  }
  feed->events = std::move(*events);
  Feed* f = feed.get();
  {
    std::lock_guard lock(tasks_mu_);
    feeds_.push_back(feed);
  }
  startTask(pctx, "cache-feed", [this, f](const base::Context& c) { forward(c, *f); });
  startTask(pctx, "cache-worker", [this, index, f](const base::Context& c) { worker(c, index, *f); });
  return {};
}

void Cache::forward(const base::Context& ctx, Feed& feed) {
  auto reg = ctx.OnCancel([&feed] {
    std::lock_guard lock(feed.mu);
    feed.room.notify_all();
  });
  while (std::optional<Event> ev = feed.events->Receive(ctx)) {
    std::unique_lock lock(feed.mu);
    feed.room.wait(lock, [&] { return feed.pending.size() < kPendingLimit || ctx.Done(); });
    if (ctx.Done()) break;
    feed.pending.push_back(std::move(*ev));
    if (feed.wake_worker) std::exchange(feed.wake_worker, nullptr)();
  }
  std::lock_guard lock(feed.mu);
  feed.closed = true;
  if (feed.wake_worker) std::exchange(feed.wake_worker, nullptr)();
}

void Cache::worker(const base::Context& ctx, size_t index, Feed& feed) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "cache.prefixWorker");
  std::deque<Event> batch;
  // A PrefixLoaded, which the watcher sends after the last event of its load, and the states
  // after it wait until the events sent before it are applied: the first `held_until` events of
  // the event queue.
  std::vector<PrefixCacheState> held;
  uint64_t held_until = 0;
  uint64_t applied = 0;
  const auto take = [&](PrefixCacheState s) {
    if (s == PrefixLoaded && held.empty()) held_until = feed.events->sent();
    if (s == PrefixLoaded || !held.empty()) {
      held.push_back(s);
    } else {
      state(log, index, s);
    }
  };
  const auto release = [&] {
    if (held.empty() || applied < held_until) return;
    for (PrefixCacheState s : held) state(log, index, s);
    held.clear();
  };
  while (!ctx.Done()) {
    bool closed = false;
    {
      std::lock_guard lock(feed.mu);
      batch.swap(feed.pending);
      closed = feed.closed;
      feed.room.notify_all();
    }
    // Every state sent before an event of `batch` is in the state queue by now, so the
    // states go first.
    while (std::optional<PrefixCacheState> s = feed.states->TryReceive()) take(*s);
    for (Event& ev : batch) {
      fire(ctx, index, ev);
      event(index, ev);
    }
    applied += batch.size();
    release();
    const bool had_events = !batch.empty();
    batch.clear();
    if (had_events) continue;
    if (closed) break;

    // Nothing to do: sleep on the state queue until a state or an event comes.
    auto [wake_ctx, wake] = base::WithCancel(ctx);
    {
      std::lock_guard lock(feed.mu);
      if (!feed.pending.empty() || feed.closed) continue;
      feed.wake_worker = wake;
    }
    std::optional<PrefixCacheState> s = feed.states->Receive(wake_ctx);
    {
      std::lock_guard lock(feed.mu);
      feed.wake_worker = nullptr;
    }
    wake();
    if (s) {
      take(*s);
      release();
    }
  }
}

void Cache::fire(const base::Context& ctx, size_t index, const Event& ev) {
  std::vector<EventHandler> handlers;
  {
    absl::ReaderMutexLock lock(&mu_);
    auto it = handlers_.find(prefixes_[index]);
    if (it == handlers_.end()) return;
    handlers = it->second;
  }
  for (const EventHandler& handler : handlers) handler(ctx, ev);
}

void Cache::event(size_t index, const Event& ev) {
  absl::MutexLock lock(&mu_);
  Mirror* data = data_[index].get();
  Mirror* fresh = options_.persistent ? data_new_[index].get() : nullptr;
  if (ev.deleted) {
    if (data != nullptr) data->erase(ev.prefix);
    if (fresh != nullptr) fresh->erase(ev.prefix);
    return;
  }
  if (data != nullptr) data->insert_or_assign(ev.prefix, ev.data);
  if (fresh != nullptr) fresh->insert_or_assign(ev.prefix, ev.data);
}

void Cache::state(const clog::LogEntry& log, size_t index, PrefixCacheState s) {
  std::unique_ptr<Mirror> dropped;  // freed after the lock: a large mirror takes a while
  {
    absl::MutexLock lock(&mu_);
    warmed_[index] = s == PrefixLoaded;
    switch (s) {
      case PrefixOffline:
        log.Warnf("prefix is in offline mode");
        break;
      case PrefixLoading:
        if (options_.persistent) {
          log.Warnf("create new cache data of prefix");
          dropped = std::exchange(data_new_[index], std::make_unique<Mirror>());
        } else {
          log.Warnf("prefix data was cleared");
          dropped = std::exchange(data_[index], std::make_unique<Mirror>());
        }
        break;
      case PrefixLoaded:
        if (options_.persistent && data_new_[index] != nullptr) {
          log.Warnf("prefix persistent data cache was updated with {} keys",
                    data_new_[index]->size());
          dropped = std::exchange(data_[index], std::move(data_new_[index]));
          data_new_[index] = nullptr;
        }
        log.Warnf("prefix data was loaded");
        break;
      default:
        break;
    }
  }
}

void Cache::AddHandler(std::string_view prefix, EventHandler handler) {
  absl::MutexLock lock(&mu_);
  handlers_[std::string(prefix)].push_back(std::move(handler));
}

base::Error Cache::Close(const base::Context& ctx) {
  store_->Close(ctx);
  return {};
}

base::Result<size_t> Cache::prefixIndex(std::string_view key) const {
  for (size_t i = 0; i < prefixes_.size(); ++i) {
    if (key.starts_with(prefixes_[i])) return i;
  }
  return base::Fail(base::Error::New(fmt::format("prefix {} not found", base::Quote(key))));
}

base::Result<std::string> Cache::Get(const base::Context& ctx, std::string_view key) {
  base::Result<size_t> index = prefixIndex(key);
  if (!index) return base::Fail(base::Error::Wrap("prefix not found in cache error", index.error()));
  {
    absl::ReaderMutexLock lock(&mu_);
    if (const Mirror* data = data_[*index].get(); data != nullptr) {
      if (auto it = data->find(absl::string_view(key.data(), key.size())); it != data->end()) {
        return it->second;
      }
    }
  }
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

base::Result<std::vector<std::string>> Cache::Keys(const base::Context&, std::string_view prefix) {
  base::Result<size_t> index = prefixIndex(prefix);
  if (!index) return base::Fail(base::Error::Wrap("prefix not found in cache error", index.error()));
  std::vector<std::string> names;
  absl::ReaderMutexLock lock(&mu_);
  if (const Mirror* data = data_[*index].get(); data != nullptr) {
    for (const auto& [key, value] : *data) {
      if (key.starts_with(prefix)) names.emplace_back(key.substr(prefix.size()));
    }
  }
  return names;
}

}  // namespace storage::cache
