#include "app/http/worker_pool.h"

#include <utility>

namespace tolldesk::app::http {

WorkerPool::WorkerPool(const base::Context& ctx, int threads, size_t capacity,
                       const std::string& name)
    : capacity_(capacity == 0 ? 1 : capacity) {
  const int n = threads > 0 ? threads : 1;
  slots_.reserve(n);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) {
    Slot& slot = *slots_.emplace_back(std::make_unique<Slot>());
    workers_.emplace_back(ctx, name + std::to_string(i),
                          [this, &slot](const base::Context& c) { Work(c, slot); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> job) {
  Slot* worker = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (idle_.empty()) {
      if (jobs_.size() >= capacity_) return false;
      jobs_.push_back(std::move(job));
      return true;
    }
    worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
  }
  worker->wake.release();
  return true;
}

void WorkerPool::StopLocked() {
  stopped_ = true;
  for (Slot* worker : idle_) worker->wake.release();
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

void WorkerPool::Work(const base::Context& ctx, Slot& slot) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    StopLocked();
  });
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (jobs_.empty()) {
        idle_.push_back(&slot);
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) {
      slot.wake.acquire();
      if (!slot.job) return;  // woken by Stop
      job = std::move(slot.job);
      slot.job = nullptr;
    }
    job();
  }
}

}  // namespace tolldesk::app::http
