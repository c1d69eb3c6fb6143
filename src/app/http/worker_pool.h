// A fixed set of worker threads serving a bounded queue of jobs.
//
// Jobs that do not fit are refused at once rather than queued without bound. Idle workers wait
// on a stack and a new job is handed straight to the one that went idle last, but only while
// fewer than `running` workers hold a job; beyond that the job queues, and a worker that
// finishes takes the next queued job without going to sleep. So under a load that does not
// block, a few threads (with warm caches) serve every request and hand-overs cost no thread
// switches, while the others stay asleep. Jobs that block on a peer (a synced commit, a
// network call) hold their workers without working: when the oldest queued job has waited
// `stall` for a worker, idle workers are woken for the queued jobs, however many hold one, and
// go on taking jobs while any wait. Code that knows it is about to wait says so with a
// base::WaitScope: the worker then does not count as running while it waits, and a queued job
// gets an idle worker at once. A woken worker takes its job from its own slot, so waking it
// never makes it wait for the pool's lock.
//
// Stop (and the destructor, and cancelling the context given at construction) wakes the
// workers, which end after the job they are running; jobs still queued are dropped unrun.
//
// Thread-safety: TrySubmit and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/task.h"
#include "base/wait_scope.h"

namespace tolldesk::app::http {

struct WorkerPoolOptions {
  int threads = 64;
  // Jobs waiting for a worker; more are refused.
  size_t capacity = 1024;
  // Workers woken at once for jobs that arrive; 0 means all of `threads`.
  int running = 0;
  // How long the oldest queued job may wait before idle workers are woken beyond `running`.
  base::Duration stall = std::chrono::milliseconds(2);
};

class WorkerPool {
 public:
  WorkerPool(const base::Context& ctx, const WorkerPoolOptions& options, const std::string& name);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // False when the queue is full or the pool is stopped; the job is then dropped.
  bool TrySubmit(std::function<void()> job);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  // Where an idle worker waits. Whoever takes the slot off the idle stack owns `job` until it
  // releases `wake`; an empty job then means "stop".
  struct Slot {
    std::binary_semaphore wake{0};
    std::function<void()> job;
  };
  // A worker's hooks: while its job waits, it does not count as running.
  class Hooks final : public base::WaitHooks {
   public:
    explicit Hooks(WorkerPool& pool) : pool_(pool) {}
    void EnterWait() override;
    void LeaveWait() override;

   private:
    WorkerPool& pool_;
  };
  struct Queued {
    std::function<void()> job;
    Clock::time_point since;
  };

  void Work(const base::Context& ctx, Slot& slot);
  // Wakes idle workers for queued jobs that waited `stall`.
  void Watch(const base::Context& ctx);
  void StopLocked();
  // Takes the oldest queued job; the queue must not be empty.
  std::function<void()> PopLocked();
  // Hands queued jobs to idle workers while fewer than the limit run (all of them when
  // `beyond_limit`); returns the workers to wake once the lock is released.
  std::vector<Slot*> DispatchLocked(bool beyond_limit);
  static void WakeAll(const std::vector<Slot*>& workers);

  const size_t capacity_;
  const int64_t max_running_;
  const base::Duration stall_;
  std::mutex mu_;
  std::condition_variable job_queued_;     // the queue became non-empty, or the pool stopped
  std::deque<Queued> jobs_;                // guarded by mu_
  std::vector<Slot*> idle_;                // guarded by mu_; the last one went idle last
  // Workers holding a job and not in a WaitScope. Changed under mu_, except by the wait
  // hooks, which only look at `queued_` before taking the lock.
  std::atomic<int64_t> running_{0};
  std::atomic<size_t> queued_{0};          // jobs_.size(), for the wait hooks
  bool stopped_ = false;                   // guarded by mu_
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, outliving the workers
  std::vector<base::Task> workers_;
  std::unique_ptr<base::Task> watcher_;
};

}  // namespace tolldesk::app::http
