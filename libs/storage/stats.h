// What a store engine and its prefix cache report about themselves for the process's metrics:
// plain values, read when an operator asks, never on a request's path.
//
// ConnectionTracker is what the engines keep them with: recording an exchange is a relaxed
// atomic load, and an exchange of the state only when it changes.
//
// Thread-safety: the records are plain values; a ConnectionTracker may be used from any
// number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"

namespace storage {

// How the engine's connection to the store has fared since the client was made.
struct ConnectionStats {
  bool connected = false;   // the store answered the engine's last exchange
  uint64_t reconnects = 0;  // times the store answered again after it had been lost
  uint64_t failovers = 0;   // moves to another member while the store stayed in reach
};

// One prefix of a cache as it is mirrored now.
struct PrefixStats {
  std::string prefix;
  // The watcher's last report was PrefixLoaded: the mirror holds the whole prefix and follows
  // its changes.
  bool online = false;
  size_t keys = 0;     // keys of the mirror that lookups read
  uint64_t loads = 0;  // loads completed since the cache started
  // When the mirror last took a change of the prefix; the cache's start before the first.
  base::Clock::time_point last_event;
};

class ConnectionTracker {
 public:
  // The store answered an exchange.
  void Reached();
  // An exchange found the store out of reach. Before the store was ever reached this changes
  // nothing: a store that is late at start has not been lost.
  void Lost();
  // The engine moved to another member of the store without losing it.
  void Failover() { failovers_.fetch_add(1, std::memory_order_relaxed); }

  ConnectionStats stats() const;

 private:
  enum State : int { kNeverReached, kReached, kLost };
  std::mutex reach_mu_;  // serialises the changes to kReached
  std::atomic<int> state_{kNeverReached};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint64_t> failovers_{0};
};

}  // namespace storage
