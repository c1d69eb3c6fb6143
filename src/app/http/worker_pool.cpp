#include "app/http/worker_pool.h"

#include <utility>

namespace tolldesk::app::http {

WorkerPool::WorkerPool(const base::Context& ctx, int threads, size_t capacity,
                       const std::string& name)
    : capacity_(capacity == 0 ? 1 : capacity) {
  workers_.reserve(threads > 0 ? threads : 1);
  for (int i = 0; i < (threads > 0 ? threads : 1); ++i) {
    workers_.emplace_back(ctx, name + std::to_string(i), [this](const base::Context& c) { Work(c); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopped_ || jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  if (!idle_.empty()) {
    Idle* worker = idle_.back();
    idle_.pop_back();
    worker->woken = true;
    // Under the lock: the worker cannot leave its wait, and so its Idle, before we are done.
    worker->cv.notify_one();
  }
  return true;
}

void WorkerPool::StopLocked() {
  stopped_ = true;
  for (Idle* worker : idle_) worker->cv.notify_one();
  idle_.clear();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    StopLocked();
  }
  for (auto& w : workers_) w.Stop();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
  }
  // Dropped outside the lock: a job's captures may do work when destroyed.
}

void WorkerPool::Work(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    StopLocked();
  });
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      while (!stopped_ && jobs_.empty()) {
        Idle me;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stopped_; });
        // Stopped while waiting: StopLocked has already emptied the stack.
      }
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tolldesk::app::http
