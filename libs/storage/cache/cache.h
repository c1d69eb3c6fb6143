// The prefix cache: an in-memory mirror of chosen key prefixes of a store, kept current from
// the store's watchers, with change handlers per prefix.
//
// Lookups are hash-map reads under a reader lock that writers hold only for the map work of one
// change, so readers never wait for a load. While a key is missing from the mirror the store is
// asked if it is online (under MirrorOnly the answer is ErrNotMirrored instead); otherwise the
// answer is ErrDataNotFoundOffline. In persistent mode a
// reload fills a second mirror while the old one keeps answering and swaps it in when complete.
//
// Per prefix, one task forwards the watcher's events and one worker applies states, handlers
// and events. The worker is the only reader of the prefix's state queue and drains it before it
// applies the events it has taken, so a PrefixLoading always reaches the mirror before the
// first event of the load it announces; and it applies a PrefixLoaded only once every event the
// watcher sent before it is in the mirror, so a warm prefix holds its whole load.
//
// Thread-safety: safe for concurrent use; handlers run on the worker of their prefix, one at a
// time and never under the cache's lock, so they may call the cache.
#pragma once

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
                                    const storage::Cache& options, std::vector<std::string> prefixes);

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

 private:
  using Mirror = absl::flat_hash_map<std::string, std::string>;
  struct Feed;

  Cache(std::shared_ptr<Storager> store, const storage::Cache& options,
        std::vector<std::string> prefixes);

  base::Error prefixWorker(const base::Context& ctx, size_t index);
  base::Result<size_t> prefixIndex(std::string_view key) const;
  void forward(const base::Context& ctx, Feed& feed);
  void worker(const base::Context& ctx, size_t index, Feed& feed);
  void fire(const base::Context& ctx, size_t index, const Event& event);
  void event(size_t index, const Event& event);
  void state(const clog::LogEntry& log, size_t index, PrefixCacheState state);
  void startTask(const base::Context& ctx, std::string name,
                 std::function<void(const base::Context&)> fn);

  const std::shared_ptr<Storager> store_;
  const storage::Cache options_;
  const std::vector<std::string> prefixes_;

  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<Mirror>> data_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Mirror>> data_new_ ABSL_GUARDED_BY(mu_);
  std::vector<bool> warmed_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<EventHandler>, std::less<>> handlers_ ABSL_GUARDED_BY(mu_);

  std::vector<std::shared_ptr<Feed>> feeds_;  // one per started prefix; guarded by tasks_mu_
  std::mutex tasks_mu_;
  std::vector<base::Task> tasks_;  // guarded by tasks_mu_
  base::Task startup_;
};

// What `Cache` of a store returns.
std::shared_ptr<Cache> New(const base::Context& ctx, std::shared_ptr<Storager> store,
                           const storage::Cache& options, std::vector<std::string> prefixes);

}  // namespace storage::cache
