// The etcd engine of the store: Storager over an etcd v3 cluster.
//
// The client talks to one member at a time and moves to another one as soon as the member in
// use stops answering: a call that finds it unreachable, a watch stream that breaks, or the
// keeper's ping every 500 ms (which also leaves a member that hangs, after kPingLimit). A move
// is no outage: calls cut off by it are repeated on the new member, the watches resume there
// from the revision after the last one they saw, the lease keep-alives follow, and a lock attempt
// goes on waiting there. A lock key that cannot be removed at once (by an unlock, or after an
// attempt that failed) is removed in the background as soon as a member lets it, so that no
// lock is left held while the session's lease lives on. The engine
// is offline only when no member answers; then key operations answer ErrStorageOffline at once,
// and the keeper dials again every 500 ms.
//
// Construction never waits for etcd to be there: it tries to connect once and leaves the rest
// to the keeper. With an auto-sync interval a second task refreshes the endpoints from the
// cluster's member list, so that a reconnection finds members that joined after start.
// Registrations keep their record alive through a lease with a keeper of their own. All
// watches of the client share one Watch stream; after an outage, a cancelled watch or a stall a
// watch starts anew and reloads its prefix.
//
// Thread-safety: safe for concurrent use. Background tasks belong to the client: each ends when
// the context that started it is done, and all of them when the client is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "clog/clog.h"
#include "storage/etcd/conn.h"
#include "storage/etcd/task_group.h"
#include "storage/services_memory.h"
#include "storage/storage.h"

namespace storage::etcd {

// How often the keeper pings the member in use.
inline constexpr base::Duration kKeeperPeriod = std::chrono::milliseconds(500);
// The pause before a call that met a cluster without leader is repeated.
inline constexpr base::Duration kElectionPause = std::chrono::milliseconds(100);
// How long the member in use may go on answering that it has no leader before the client moves
// to another one: longer than an election, so that one does not move every client.
inline constexpr base::Duration kLeaderlessLimit = std::chrono::seconds(3);
// The longest pause between two tries to remove a lock key that a failed attempt or unlock left.
inline constexpr base::Duration kLockRemovalPauseMax = std::chrono::seconds(2);

// Settings read from the store URL.
struct Config {
  std::string endpoints;  // host:port[,host:port...]
  base::Duration dial_timeout = std::chrono::seconds(5);
  base::Duration request_timeout = std::chrono::seconds(5);
  base::Duration auto_sync_interval{0};
  int64_t batch_size = 250;
  bool dont_require_lider = false;
  // Pause of a watcher after a failed check, and how long a watch may go without any response
  // before it counts as stalled (etcd reports progress every ten minutes by default). Not URL
  // parameters: tests shorten them.
  base::Duration watch_retry_pause = std::chrono::seconds(10);
  base::Duration watch_stall_limit = std::chrono::minutes(11);
};

// The configuration from the URL's host part and query parameters ("dial_timeout",
// "request_timeout", "autosync_interval", "batch_size", "dont_require_leader"; others are
// ignored). Fails with "invalid host" or the parser's error.
base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url);

// The range reads of a batched load: for every `batch` names from position p, the start key
// prefix + names[p] and the end key (not included) prefix + names[p + batch], or for the last
// batch prefix + the last name + "Z".
std::vector<std::pair<std::string, std::string>> BatchRanges(std::string_view prefix,
                                                             const std::vector<std::string>& names,
                                                             size_t batch);

class Client final : public Storager, public std::enable_shared_from_this<Client> {
 public:
  // makeConfig, then NewWithConfig; "make config error: %w" when the URL is unusable.
  static base::Result<std::shared_ptr<Client>> New(const base::Context& ctx, const base::URL& url);
  // Tries to connect once (a failure is only logged) and starts the keeper with `ctx`.
  static std::shared_ptr<Client> NewWithConfig(const base::Context& ctx, Config config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  const Config& config() const { return config_; }
  // What the next connection attempt dials: the URL's endpoints, or the members' client URLs
  // once an auto-sync has read them.
  std::vector<std::string> endpoints();
  // The endpoint of the current connection; empty while there is none.
  std::string endpoint();

  base::Error Ping(const base::Context& ctx) override;
  bool IsOnline() override;
  base::Error Close(const base::Context& ctx) override;
  // Connected while a member answers; a reconnect is a connection made after the client went
  // offline, a failover a move to another member that kept it online.
  ConnectionStats connection_stats() const override { return connection_.stats(); }
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override;
  base::Error Set(const base::Context& ctx, std::string_view key, std::string_view value,
                  const std::vector<Option>& options) override;
  base::Error Del(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx,
                                              std::string_view prefix) override;
  base::Error LockPrefix(const base::Context& ctx, std::string_view prefix) override;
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
  base::Result<std::vector<Service>> GetServices(const base::Context& ctx,
                                                 const std::vector<Option>& options) override;

  // The full load of a watched prefix into `events` (exposed for tests and the benchmark), as
  // the store held it at one revision, which goes to `revision` when given: a watch from the
  // next one misses nothing and repeats nothing.
  base::Error loadData(const base::Context& ctx, std::string_view prefix,
                       base::Channel<Event>& events, int64_t* revision = nullptr);
  base::Error loadDataWithBatch(const base::Context& ctx, int64_t batch_size,
                                std::string_view prefix, base::Channel<Event>& events,
                                int64_t* revision = nullptr);

 private:
  class Watcher;
  class WatchHub;
  class ServiceKeeper;

  explicit Client(Config config);

  bool isConnected();
  base::Error connect(const base::Context& ctx);
  void disconnect(const base::Context& ctx);
  // Replaces `from`, the connection found broken, by one to another member; null when no member
  // answers, and then the client is offline. Callers that find the same connection broken at
  // once share one move; a caller whose connection was replaced already gets the current one.
  std::shared_ptr<Conn> Failover(const base::Context& ctx, const std::shared_ptr<Conn>& from,
                                 const base::Error& why);
  // Runs `call` on the current connection and repeats it, for at most the request time-out,
  // while it fails for the member's loss (on the member the client moves to) or for a cluster
  // without leader (after kElectionPause). ErrStorageOffline while there is no connection.
  template <typename Response>
  base::Result<Response> OnMember(
      const base::Context& ctx,
      const std::function<base::Result<Response>(const std::shared_ptr<Conn>&)>& call);
  void worker(const base::Context& ctx);
  // Every `auto_sync_interval`: the member list's client URLs become the endpoints.
  void AutoSync(const base::Context& ctx);
  base::Error SyncEndpoints(const base::Context& ctx, const clog::LogEntry& log, Conn& conn);
  int64_t getLease(const base::Context& ctx, Conn& conn, base::Duration ttl);
  // Keys with the revision they were read at.
  base::Result<std::vector<std::string>> KeysAt(const base::Context& ctx, std::string_view prefix,
                                                int64_t* revision);
  base::Error lockPrefix(const base::Context& ctx, std::string_view prefix);
  base::Error unlockPrefix(const base::Context& ctx, std::string_view prefix);
  // The steps of a lock recipe under `ctx`, each run through OnMember.
  Mutex::OnMember lockSteps(const base::Context& ctx);
  // Removes the key of `mutex` on the member in use, trying again with a growing pause (up to
  // kLockRemovalPauseMax) until it is gone, the key's lease has ended or `ctx` is done; the
  // last try's error in that case.
  base::Error removeLockKey(const base::Context& ctx, const Mutex& mutex);
  // removeLockKey under `ctx` and, when that does not succeed, on in the background for as long
  // as the client lives. The result is that of the part under `ctx`.
  base::Error releaseLockKey(const base::Context& ctx, const Mutex& mutex);
  // Every service record, before GetServices applies its options.
  base::Result<std::vector<Service>> ReadServices(const base::Context& ctx);
  // The current connection (null while offline) and its `disconnected` signal.
  std::shared_ptr<Conn> Current(base::Context* disconnected = nullptr);
  CallOptions RequestOptions(bool require_leader = false) const;
  // A watch: no time limit, the require-leader marker unless switched off.
  CallOptions WatchOptions() const;

  const Config config_;

  std::mutex mu_;
  std::vector<std::string> endpoints_;            // guarded by mu_
  std::shared_ptr<Conn> con_;                     // guarded by mu_
  std::unique_ptr<Session> concurrency_session_;  // guarded by mu_
  base::Context disconnected_;                    // guarded by mu_; done once fired
  base::CancelFunc fire_disconnected_;            // guarded by mu_
  // Stop functions of the registration keepers, by service ID.
  std::map<std::string, std::shared_ptr<ServiceKeeper>, std::less<>> stops_;  // guarded by mu_
  std::map<std::string, std::unique_ptr<Mutex>, std::less<>> mutexes_;        // guarded by mu_
  uint64_t lock_attempts_ = 0;  // guarded by mu_: numbers the own keys of lock attempts
  ServicesMemory services_memory_;
  std::mutex switch_mu_;                 // held while a connection is replaced
  std::shared_ptr<WatchHub> watch_hub_;  // guarded by mu_; made by the first RegisterWatcher
  base::Context run_ctx_;  // the context the client was made with: the life of its tasks
  // Since when the keeper's pings have found no leader; unset while they do.
  std::optional<base::Clock::time_point> leaderless_since_;  // guarded by mu_
  ConnectionTracker connection_;

  TaskGroup tasks_;  // last: stopped first, while everything the tasks use still exists
};

template <typename Response>
base::Result<Response> Client::OnMember(
    const base::Context& ctx,
    const std::function<base::Result<Response>(const std::shared_ptr<Conn>&)>& call) {
  std::shared_ptr<Conn> conn = Current();
  if (conn == nullptr) return base::Fail(ErrStorageOffline);
  base::Result<Response> result = call(conn);
  const base::Clock::time_point give_up = base::Clock::now() + config_.request_timeout;
  while (!result && !ctx.Done() && base::Clock::now() < give_up) {
    if (base::Is(result.error(), ErrMemberLost)) {
      conn = Failover(ctx, conn, result.error());
      if (conn == nullptr) return result;
    } else if (base::Is(result.error(), ErrNoLeader)) {
      // An election takes about a second.
      if (ctx.WaitFor(kElectionPause)) return result;
    } else {
      return result;
    }
    result = call(conn);
  }
  return result;
}

}  // namespace storage::etcd
