// The state behind Client: the connection pool, the master address found through Sentinel and
// the subscribers to close with the client. Internal to the client library.
//
// Thread-safety: every member is guarded by `mu` except the constants.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "redis/client.h"
#include "redis/conn.h"
#include "redis/subscriber.h"

namespace redis {

struct Client::Impl {
  explicit Impl(const Options& options);

  // A connection from the pool or a new one; waits for a free one up to the pool time-out.
  base::Result<std::unique_ptr<internal::Conn>> Get(const base::Context& ctx);
  // Back to the pool; `broken` connections, ones made for an earlier master and everything
  // after Close are freed.
  void Put(std::unique_ptr<internal::Conn> conn, bool broken);

  // A new connection to the server commands go to. With Sentinel: to the master the sentinels
  // name, checked with ROLE.
  base::Result<std::unique_ptr<internal::Conn>> DialMaster(const base::Context& ctx,
                                                           base::Duration io_timeout);
  // The current master address and its generation, asking the sentinels when unknown.
  base::Result<std::pair<std::string, uint64_t>> Master(const base::Context& ctx);
  // Forgets the master address of `generation`, so the next dial asks the sentinels again.
  void ForgetMaster(uint64_t generation);
  // Whether a connection made for the master of `generation` was made for an earlier master.
  bool MasterMovedSince(uint64_t generation);

  // Follows the sentinels' announcements of a new master, so that commands move to it at once
  // rather than when the old one fails them. Runs from the first resolution until Close.
  void WatchSwitches(const base::Context& ctx);

  void Register(const std::shared_ptr<Subscriber::Impl>& sub);
  void Close();

  const Options options;
  const bool sentinel;
  const int pool_size;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<internal::Conn>> idle;  // guarded by mu
  int open = 0;                                       // guarded by mu
  bool closed = false;                                // guarded by mu
  std::string master;                                 // guarded by mu; last one named
  bool master_known = false;                          // guarded by mu; false: ask the sentinels
  uint64_t generation = 1;                            // guarded by mu; bumped when master moves
  std::vector<std::weak_ptr<Subscriber::Impl>> subscribers;  // guarded by mu
  base::Task switches;                                       // guarded by mu; started once
  std::mutex resolve_mu;                                     // one sentinel round at a time
};

// True for failures after which another attempt, maybe on another server, can succeed.
bool IsTransientReply(const std::string& error_text);

}  // namespace redis
