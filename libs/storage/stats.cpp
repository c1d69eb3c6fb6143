#include "storage/stats.h"

namespace storage {

void ConnectionTracker::Reached() {
  if (state_.load(std::memory_order_relaxed) == kReached) return;
  if (state_.exchange(kReached, std::memory_order_relaxed) == kLost) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConnectionTracker::Lost() {
  int reached = kReached;
  state_.compare_exchange_strong(reached, kLost, std::memory_order_relaxed);
}

ConnectionStats ConnectionTracker::stats() const {
  ConnectionStats stats;
  stats.connected = state_.load(std::memory_order_relaxed) == kReached;
  stats.reconnects = reconnects_.load(std::memory_order_relaxed);
  stats.failovers = failovers_.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace storage
