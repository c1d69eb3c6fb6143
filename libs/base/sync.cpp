#include "base/sync.h"

namespace base {

namespace {

// A context callback that wakes the waiters of `cv`. Taking `mu` first closes the gap between
// a waiter's check of ctx.Done() and its going to sleep.
template <typename Mutex>
CancelRegistration WakeOnCancel(const Context& ctx, Mutex& mu, std::condition_variable& cv) {
  return ctx.OnCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

}  // namespace

bool Signal::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(const Context& ctx) const {
  CancelRegistration reg = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

bool Signal::WaitFor(const Context& ctx, Duration timeout) const {
  const Clock::time_point until = internal::After(timeout);
  CancelRegistration reg = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

Ticker::Ticker(Duration period)
    : period_(period), next_(Clock::now() + period), stopped_(period <= Duration::zero()) {}

bool Ticker::Wait(const Context& ctx) {
  CancelRegistration reg = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  const uint64_t generation = generation_;
  while (true) {
    if (stopped_ || generation_ != generation || ctx.Done()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= next_) {
      // Skip the ticks nobody took: the next one is one period after the last that fell due.
      const auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return true;
    }
    cv_.wait_until(lock, next_);
  }
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(mu_);
  period_ = period;
  next_ = Clock::now() + period;
  stopped_ = period <= Duration::zero();
  if (stopped_) ++generation_;
  cv_.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  ++generation_;
  cv_.notify_all();
}

Timer::Timer(Duration after) : when_(Clock::now() + after) {}

bool Timer::Wait(const Context& ctx) {
  CancelRegistration reg = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  if (!armed_) return false;
  const uint64_t generation = generation_;
  while (true) {
    if (generation_ != generation || ctx.Done()) return false;
    // Waiters that were already waiting when it fired all see the firing.
    if (Clock::now() >= when_) {
      armed_ = false;
      return true;
    }
    cv_.wait_until(lock, when_);
  }
}

bool Timer::Reset(Duration after) {
  std::lock_guard lock(mu_);
  const bool was_armed = armed_ && Clock::now() < when_;
  when_ = Clock::now() + after;
  armed_ = true;
  cv_.notify_all();
  return was_armed;
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  const bool was_armed = armed_ && Clock::now() < when_;
  armed_ = false;
  ++generation_;
  cv_.notify_all();
  return was_armed;
}

bool Timer::Armed() const {
  std::lock_guard lock(mu_);
  return armed_ && Clock::now() < when_;
}

}  // namespace base
