// The watches of the configurations read from the store, served by one task for all of them.
//
// The first change of any watched key, or the end of its watch, means the documents this process
// was built from are no longer what the store holds: `update` fires once and every watch ends. A
// stop (the context the watches were added under ends, or the object is destroyed) is not a
// change and fires nothing.
//
// Thread-safety: Add, size and Join are called by the owner only; the store's watchers may
// deliver at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "storage/storage.h"

namespace tolldesk::app::config {

class KeyWatches {
 public:
  KeyWatches() = default;
  KeyWatches(const KeyWatches&) = delete;
  KeyWatches& operator=(const KeyWatches&) = delete;
  ~KeyWatches();

  // Serves `events`, the watch of one key made under `ctx` and ended by `cancel`. The task
  // starts with the first watch and runs under that watch's context.
  void Add(const base::Context& ctx, std::shared_ptr<base::Channel<storage::Event>> events,
           base::CancelFunc cancel, std::shared_ptr<base::Signal> update);
  size_t size() const;
  // Waits for the task to end, which it does after a change or a stop.
  void Join();

 private:
  struct Watch {
    base::Context ctx;
    std::shared_ptr<base::Channel<storage::Event>> events;
    base::CancelFunc cancel;
    std::shared_ptr<base::Signal> update;
  };
  void Run(const base::Context& ctx);
  void EndWatches();

  // Wakes the task when any watch has an event or ended: room for one wake-up.
  const std::shared_ptr<base::Channel<bool>> ready_ = std::make_shared<base::Channel<bool>>(1);
  mutable std::mutex mu_;
  std::vector<Watch> watches_;  // guarded by mu_
  base::Task task_;             // last: stopped before the watches it reads go away
};

}  // namespace tolldesk::app::config
