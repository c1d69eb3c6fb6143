// The prefix cache: an in-memory mirror of chosen key prefixes of a store, kept current from
// the store's watchers, with change handlers per prefix.
//
// Lookups are hash-map reads under a reader lock that writers hold only for the map work of one
// change, so readers never wait for a load. While a key is missing from the mirror the store is
// asked if it is online (under MirrorOnly the answer is ErrNotMirrored instead); otherwise the
// answer is ErrDataNotFoundOffline. In persistent mode a
// reload fills a second mirror while the old one keeps answering and swaps it in when complete.
//
// One feed task applies the states, handlers and events of every prefix, taking from each
// prefix's queues in turn, in the order the watcher sent them: a state is applied right after
// the events the watcher had sent before it and before any it sent later. So a PrefixLoading
// reaches the mirror after the last change before it and before the first event of the load
// it announces, and a PrefixLoaded only once the whole load is in the mirror.
//
// Thread-safety: safe for concurrent use; handlers run on the feed task, one at a time and
// never under the cache's lock, so they may call the cache.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "clog/clog.h"
#include "storage/storage.h"

namespace storage::cache {

class Cache final : public Cacher {
 public:
  // Starts mirroring `prefixes` of `store` in the background and returns at once; `ctx` is the
  // lifetime of every watcher and worker of the cache. A prefix whose watcher cannot be
  // registered is logged and stays empty.
  static std::shared_ptr<Cache> New(const base::Context& ctx, std::shared_ptr<Storager> store,
                                    const storage::Cache& options,
                                    std::vector<std::string> prefixes);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() override;

  void AddHandler(std::string_view prefix, EventHandler handler) override;
  base::Error Close(const base::Context& ctx) override;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override;
  bool IsOnline() override;
  bool IsWarm() override;
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx,
                                              std::string_view prefix) override;
  std::vector<PrefixStats> prefix_stats() const override;

 private:
  using Mirror = absl::flat_hash_map<std::string, std::string>;
  struct Feed;

  Cache(std::shared_ptr<Storager> store, const storage::Cache& options,
        std::vector<std::string> prefixes);

  // Registers the watcher of prefix `index`; its feed joins the feed task's round.
  base::Result<std::unique_ptr<Feed>> prefixWorker(const base::Context& ctx, size_t index);
  base::Result<size_t> prefixIndex(std::string_view key) const;
  // The feed task: registers every prefix, then serves the feeds until `ctx` ends.
  void Run(const base::Context& ctx);
  // One turn of a feed: true when it had anything to apply.
  bool Serve(Feed& feed);
  // Takes the feed's new states and applies those whose turn has come: true when it did
  // anything.
  bool ApplyStates(Feed& feed);
  // Calls the handlers of prefix `index` with `event`, before the mirror takes it.
  void fire(const base::Context& ctx, size_t index, const Event& event);
  // Applies `event` to the mirrors of prefix `index`.
  void event(size_t index, const Event& event);
  // Applies a state of prefix `index`: its warmth, and the mirror a load starts or completes.
  void ApplyState(const clog::LogEntry& log, size_t index, PrefixCacheState state);
  // Wakes the feed task: a queue got something, or the context ended.
  void Wake();

  const std::shared_ptr<Storager> store_;
  const storage::Cache options_;
  const std::vector<std::string> prefixes_;

  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<Mirror>> data_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Mirror>> data_new_ ABSL_GUARDED_BY(mu_);
  std::vector<bool> warmed_ ABSL_GUARDED_BY(mu_);
  // Per prefix: the loads that completed and when the mirror last took a change.
  std::vector<uint64_t> loads_ ABSL_GUARDED_BY(mu_);
  std::vector<base::Clock::time_point> last_event_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<EventHandler>, std::less<>> handlers_ ABSL_GUARDED_BY(mu_);

  // The feed task sleeps on this while no queue has anything.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool ready_ = false;  // guarded by wake_mu_: a queue got something since the last look
  base::Task feed_;
};

// What `Cache` of a store returns.
std::shared_ptr<Cache> New(const base::Context& ctx, std::shared_ptr<Storager> store,
                           const storage::Cache& options, std::vector<std::string> prefixes);

}  // namespace storage::cache
