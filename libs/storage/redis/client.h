// The Redis engine of the store: Storager over one Redis server, or over the master that a set
// of Sentinel servers names.
//
// Store keys in path form become Redis keys by turning every "/" into ":" and dropping one
// leading ":" ("/store/version" is store:version); watchers turn them back. The Redis client is
// made on first use without contacting the server, so this engine never reports
// ErrStorageOffline: every operation passes the Redis client's error on when the server cannot
// be reached. Prefix locks are Redlock locks under "lock:" + the prefix in path form; service
// records are kept alive by one keeper task per registration; watchers turn keyspace
// notifications (which the server must publish: keyspace events of generic and string commands
// and expirations) into events. Notifications published while a subscription is away are lost,
// so a loading watcher loads its prefix again after every new subscription (PrefixLoading,
// the keys, PrefixLoaded); a change it hears during a load wins over the value the load read.
//
// Thread-safety: safe for concurrent use. The client lock guards the Redis client's creation,
// the keepers and the held locks; it is never held while a command is sent. Every task the
// client starts (keepers, watchers, loaders) is owned by it and joined at the latest when it is
// destroyed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"
#include "clog/clog.h"
#include "redis/client.h"
#include "redis/redlock.h"
#include "storage/services_memory.h"
#include "storage/storage.h"

namespace storage::redis {

struct Config {
  std::string endpoints;  // the URL's host part as written: one address, or sentinels
  base::Duration dial_timeout = std::chrono::seconds(5);     // kept, not applied
  base::Duration request_timeout = std::chrono::seconds(5);  // kept, not applied
  base::Duration lock_timeout = std::chrono::seconds(30);    // expiry of every prefix lock
};

// The configuration from a store URL ("func" = "redis.makeConfig"): "invalid host" for an empty
// host part; the query's dial_timeout, request_timeout and lock_timeout (first value, a
// duration text) override the defaults; a malformed query or duration fails with the parser's
// error.
base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url);

// A store key in path form as a Redis key: "/" becomes ":", then one leading ":" is dropped.
std::string redisPrefix(std::string_view key);
// A Redis key in path form: ":" + key with every ":" turned into "/".
std::string storagePrefix(std::string_view redis_key);

class Client final : public Storager, public std::enable_shared_from_this<Client> {
 public:
  // makeConfig; never contacts the server.
  static base::Result<std::shared_ptr<Client>> New(const base::Context& ctx, const base::URL& url);
  static std::shared_ptr<Client> NewWithConfig(Config config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops every keeper, watcher and loader task and joins them.
  ~Client() override;

  base::Error Ping(const base::Context& ctx) override;
  // True once the Redis client exists (after the first operation), whether or not the server
  // answers.
  bool IsOnline() override;
  base::Error Close(const base::Context& ctx) override;
  // From the engine's own exchanges with the server (commands and the watchers'
  // subscriptions): connected while the last one reached it; a reconnect is the first one that
  // reaches it again after one found it out of reach. A Sentinel fail-over shows as a
  // reconnect when commands failed in between; failovers are not counted apart.
  ConnectionStats connection_stats() const override { return connection_.stats(); }

  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override;
  // A TTL of zero or less means no expiry.
  base::Error Set(const base::Context& ctx, std::string_view key, std::string_view value,
                  const std::vector<Option>& options) override;
  // Removes the one key; a missing key is no error.
  base::Error Del(const base::Context& ctx, std::string_view key) override;
  // The Redis keys matching the translated prefix followed by "*", each without the translated
  // prefix and then one leading ":"; deeper levels keep their ":". Listed with SCAN, so the
  // server is never blocked for the whole key space; a key is listed once.
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx,
                                              std::string_view prefix) override;

  // Redlock of "lock:" + prefix with the configured lock time-out: 32 attempts; the last
  // attempt's error when all failed ("lock already taken, locked nodes: [0]" while another
  // holder has it). The caller's context is not consulted.
  base::Error LockPrefix(const base::Context& ctx, std::string_view prefix) override;
  // "unlocked prefix [<p>] not found" for a prefix this client never locked; the taken error
  // when the lock lapsed, passed on or was released already.
  base::Error UnLockPrefix(const base::Context& ctx, std::string_view prefix) override;

  base::Result<std::shared_ptr<base::Channel<Event>>> RegisterWatcher(
      const base::Context& ctx, std::string_view prefix,
      const std::vector<Option>& options) override;

  base::Result<std::shared_ptr<Cacher>> Cache(const base::Context& ctx,
                                              const storage::Cache& options,
                                              const std::vector<std::string>& prefixes) override;

  base::Error RegisterService(const base::Context& ctx, const Service& service,
                              const std::vector<Option>& options) override;
  base::Error DeregisterService(const base::Context& ctx, std::string_view id) override;
  // A record that does not decode fails the whole listing with the decoding error.
  base::Result<std::vector<Service>> GetServices(const base::Context& ctx,
                                                 const std::vector<Option>& options) override;

  const Config& config() const { return config_; }

 private:
  struct Keeper;
  struct Watcher;

  explicit Client(Config config) : config_(std::move(config)) {}

  // Makes the Redis client on first use; "redis: invalid endpoint" when the endpoints hold no
  // address.
  base::Result<std::shared_ptr<::redis::Client>> connect();
  // The names under an already translated prefix.
  base::Result<std::vector<std::string>> keys(const base::Context& ctx, std::string_view t);
  base::Result<std::string> GetRaw(const base::Context& ctx, const std::string& redis_key);
  // Every service record, before GetServices applies its options. `answered` is set once the
  // store answered (a record that does not decode fails the read all the same).
  base::Result<std::vector<Service>> ReadServices(const base::Context& ctx, bool* answered);
  void WatchWorker(const base::Context& ctx, const std::shared_ptr<Watcher>& watcher);
  void Loader(const base::Context& ctx, const std::shared_ptr<Watcher>& watcher);
  // One round of the load: true when every key was read (or the watch ended), false when the
  // store failed a read and the round must start over.
  bool LoadOnce(const base::Context& ctx, const std::shared_ptr<Watcher>& watcher);
  void ReapKeepersLocked();
  // At the end of a registration: deletes its record while it is still the one it wrote, so
  // that discovery drops a stopped service at once (within kRemoveLimit; otherwise the record
  // lapses with its expiry).
  void removeRecord(const clog::LogEntry& log, const std::string& key, const Service& service);
  static constexpr base::Duration kRemoveLimit = std::chrono::milliseconds(500);
  // Takes the outcome of one exchange with the server into connection_stats.
  void NoteExchange(const base::Error& err);
  template <typename T>
  void NoteExchange(const base::Result<T>& result) {
    NoteExchange(result ? base::Error() : result.error());
  }

  const Config config_;

  std::mutex mu_;
  std::shared_ptr<::redis::Client> rdb_;                  // guarded by mu_; never cleared
  std::map<std::string, std::shared_ptr<Keeper>> stops_;  // guarded by mu_
  std::vector<std::shared_ptr<Keeper>> retired_;          // guarded by mu_; stopped keepers
  std::map<std::string, std::shared_ptr<::redis::Mutex>> mutexes_;  // guarded by mu_
  std::vector<base::Task> watchers_;                                // guarded by mu_
  ServicesMemory services_memory_;
  ConnectionTracker connection_;
};

}  // namespace storage::redis
