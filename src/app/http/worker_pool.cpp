#include "app/http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace tolldesk::app::http {

WorkerPool::WorkerPool(const base::Context& ctx, const WorkerPoolOptions& options,
                       const std::string& name)
    : capacity_(options.capacity == 0 ? 1 : options.capacity),
      max_running_(static_cast<int64_t>(
          options.running > 0 ? std::min(options.running, std::max(options.threads, 1))
                              : std::max(options.threads, 1))),
      stall_(options.stall) {
  const int n = options.threads > 0 ? options.threads : 1;
  slots_.reserve(n);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) {
    Slot& slot = *slots_.emplace_back(std::make_unique<Slot>());
    workers_.emplace_back(ctx, name + std::to_string(i),
                          [this, &slot](const base::Context& c) { Work(c, slot); });
  }
  if (max_running_ < n) {
    watcher_ = std::make_unique<base::Task>(ctx, name + "watch",
                                            [this](const base::Context& c) { Watch(c); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> job) {
  Slot* worker = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (running_ >= max_running_ || idle_.empty()) {
      if (jobs_.size() >= capacity_) return false;
      jobs_.push_back(Queued{std::move(job), Clock::now()});
      queued_.store(jobs_.size());
      if (jobs_.size() == 1) job_queued_.notify_one();
      return true;
    }
    worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
    ++running_;
  }
  worker->wake.release();
  return true;
}

void WorkerPool::StopLocked() {
  stopped_ = true;
  for (Slot* worker : idle_) worker->wake.release();
  idle_.clear();
  job_queued_.notify_all();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    StopLocked();
  }
  for (auto& w : workers_) w.Stop();
  if (watcher_) watcher_->Stop();
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
    queued_.store(0);
  }
  // Dropped outside the lock: a job's captures may do work when destroyed.
}

std::function<void()> WorkerPool::PopLocked() {
  std::function<void()> job = std::move(jobs_.front().job);
  jobs_.pop_front();
  queued_.store(jobs_.size());
  return job;
}

std::vector<WorkerPool::Slot*> WorkerPool::DispatchLocked(bool beyond_limit) {
  std::vector<Slot*> woken;
  while (!jobs_.empty() && !idle_.empty() && (beyond_limit || running_ < max_running_)) {
    Slot* worker = idle_.back();
    idle_.pop_back();
    worker->job = PopLocked();
    ++running_;
    woken.push_back(worker);
  }
  return woken;
}

void WorkerPool::WakeAll(const std::vector<Slot*>& workers) {
  for (Slot* worker : workers) worker->wake.release();
}

// Without the lock when nothing is queued: a job queued just after the look waits for the next
// worker to finish, or for the stall.
void WorkerPool::Hooks::EnterWait() {
  --pool_.running_;
  if (pool_.queued_.load() == 0) return;
  std::vector<Slot*> woken;
  {
    std::lock_guard lock(pool_.mu_);
    woken = pool_.DispatchLocked(false);
  }
  WakeAll(woken);
}

void WorkerPool::Hooks::LeaveWait() { ++pool_.running_; }

void WorkerPool::Work(const base::Context& ctx, Slot& slot) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    StopLocked();
  });
  Hooks hooks(*this);
  base::SetWaitHooks(&hooks);
  struct Unhook {
    ~Unhook() { base::SetWaitHooks(nullptr); }
  } unhook;
  bool holding = false;  // counted in running_
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // The next queued job, while no more than the limit run (this worker counted when it
      // holds a job already).
      if (!jobs_.empty() && running_ < max_running_ + (holding ? 1 : 0)) {
        job = PopLocked();
        if (!holding) ++running_;
      } else {
        if (holding) --running_;
        idle_.push_back(&slot);
      }
    }
    if (!job) {
      slot.wake.acquire();
      if (!slot.job) return;  // woken by Stop
      job = std::move(slot.job);
      slot.job = nullptr;
    }
    holding = true;
    job();
  }
}

void WorkerPool::Watch(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    StopLocked();
  });
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      job_queued_.wait(lock);
      continue;
    }
    const Clock::time_point due = jobs_.front().since + stall_;
    if (Clock::now() < due) {
      job_queued_.wait_until(lock, due);
      continue;
    }
    // The jobs at hand all hold their workers: every queued job gets one of the idle ones.
    const std::vector<Slot*> woken = DispatchLocked(true);
    lock.unlock();
    WakeAll(woken);
    lock.lock();
    if (!jobs_.empty() && idle_.empty()) {
      // Every worker holds a job; whichever finishes first takes the next.
      job_queued_.wait_until(lock, Clock::now() + stall_);
    }
  }
}

}  // namespace tolldesk::app::http
