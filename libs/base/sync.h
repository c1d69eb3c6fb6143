// One-shot signals, tickers and timers.
//
// Each waits together with a context: a wait ends when the event happens, when the object is
// stopped, or when the context is done, whichever comes first.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"

namespace base {

// Fires once; every waiter, present or future, sees it.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that fired it, false when it had already fired.
  bool Fire();
  bool Fired() const;
  // True when fired; false when `ctx` was done first.
  bool Wait(const Context& ctx) const;
  bool WaitFor(const Context& ctx, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// Ticks every `period` from its start. Ticks that nobody waited for do not pile up: a wait
// after several missed periods returns once, and the next tick is one period after the last
// due tick. A period of zero or less never ticks (waits return false as if stopped).
class Ticker {
 public:
  explicit Ticker(Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick; false when stopped or `ctx` was done first.
  bool Wait(const Context& ctx);
  // Starts it again with a new period, counted from now; a wait in progress goes on to the
  // first tick of the new schedule.
  void Reset(Duration period);
  // Wakes waiters with false; later waits return false until Reset.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;          // guarded by mu_
  Clock::time_point next_;   // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_; bumped by Stop
};

// Fires once, `after` from its start or its last Reset.
class Timer {
 public:
  explicit Timer(Duration after);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Blocks until the timer fires; false when stopped or `ctx` was done first. A Reset during
  // the wait moves it to the new time. Once fired, waits return false until the timer is
  // re-armed.
  bool Wait(const Context& ctx);
  // Re-arms it to fire `after` from now; returns true when it was still armed.
  bool Reset(Duration after);
  // Disarms it; returns true when it was still armed.
  bool Stop();
  // True while it is armed and its time has not come yet.
  bool Armed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point when_;   // guarded by mu_
  bool armed_ = true;        // guarded by mu_; false once fired, stopped
  uint64_t generation_ = 0;  // guarded by mu_; bumped by Stop
};

}  // namespace base
