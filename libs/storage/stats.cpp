#include "storage/stats.h"

namespace storage {

void ConnectionTracker::Reached() {
  if (state_.load(std::memory_order_acquire) == kReached) return;
  // A change of state: the reconnect is counted before the store is shown connected again, so
  // that whoever sees it connected also sees the reconnect.
  std::lock_guard lock(reach_mu_);
  const int was = state_.load(std::memory_order_relaxed);
  if (was == kReached) return;
  if (was == kLost) reconnects_.fetch_add(1, std::memory_order_relaxed);
  state_.store(kReached, std::memory_order_release);
}

void ConnectionTracker::Lost() {
  int reached = kReached;
  state_.compare_exchange_strong(reached, kLost, std::memory_order_relaxed);
}

ConnectionStats ConnectionTracker::stats() const {
  ConnectionStats stats;
  stats.connected = state_.load(std::memory_order_acquire) == kReached;
  stats.reconnects = reconnects_.load(std::memory_order_relaxed);
  stats.failovers = failovers_.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace storage
