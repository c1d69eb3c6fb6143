// What a prefix watcher delivers: change events, the handler type that the prefix cache calls
// for them, and the states a watcher reports while it loads a prefix.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace storage {

// What a watcher reports on the queue given with WithLoadData. Other values may arrive and
// must be tolerated by readers. States and events travel in two queues, and the order in which
// the watcher sends them is their order: a reader that mirrors the prefix applies each state
// after the events sent before it and before those sent after it.
enum PrefixCacheState : int {
  // Watching stopped (connection lost, watch cancelled or stalled, load failed); the mirror
  // may be stale until the next load.
  PrefixOffline = 0,
  // A new watch started and the full load of the prefix begins.
  PrefixLoading = 1,
  // Every key that existed under the prefix has been delivered as an Event.
  PrefixLoaded = 2,
};

// Room of the event queue that RegisterWatcher returns: a slow reader paces the watcher.
inline constexpr size_t kEventQueueCapacity = 3;

// One change under a watched prefix.
struct Event {
  std::string prefix;    // the full key of the changed entry, not the watched prefix
  std::string data;      // the value now stored; empty when deleted
  bool deleted = false;  // deleted or expired

  // "prefix[<key>] deleted[true|false] data[<data>]".
  std::string String() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// Called by the prefix cache for every change under a prefix, before its mirror changes.
using EventHandler = std::function<base::Error(const base::Context& ctx, const Event& event)>;

}  // namespace storage
