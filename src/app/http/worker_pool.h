// A fixed set of worker threads serving a bounded queue of jobs.
//
// Jobs that do not fit are refused at once rather than queued without bound. Idle workers wait
// on a stack and a new job is handed straight to the one that went idle last: under a load that
// does not block, the same few threads (with warm caches) serve every request and the others
// stay asleep, while handlers that block on a peer still find more workers. A woken worker
// takes its job from its own slot, so waking it never makes it wait for the pool's lock. Stop
// (and the
// destructor, and cancelling the context given at construction) wakes the workers, which end
// after the job they are running; jobs still queued are dropped unrun.
//
// Thread-safety: TrySubmit and Stop may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace tolldesk::app::http {

class WorkerPool {
 public:
  WorkerPool(const base::Context& ctx, int threads, size_t capacity, const std::string& name);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // False when the queue is full or the pool is stopped; the job is then dropped.
  bool TrySubmit(std::function<void()> job);
  void Stop();

 private:
  // Where an idle worker waits. Whoever takes the slot off the idle stack owns `job` until it
  // releases `wake`; an empty job then means "stop".
  struct Slot {
    std::binary_semaphore wake{0};
    std::function<void()> job;
  };

  void Work(const base::Context& ctx, Slot& slot);
  void StopLocked();

  const size_t capacity_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<Slot*> idle_;                 // guarded by mu_; the last one went idle last
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, outliving the workers
  std::vector<base::Task> workers_;
};

}  // namespace tolldesk::app::http
