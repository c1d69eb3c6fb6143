// Bounded channels between tasks.
//
// Senders block while the channel is full, receivers while it is empty; both wake when the
// channel is closed or their context is done. After Close, receivers drain what is left and
// then see the end. A done context wins over a ready channel, so a loop over Receive ends
// promptly on cancellation even while values keep coming; what it leaves stays in the channel.
// A capacity of zero is taken as one (there is no unbuffered hand-over).
//
// Receivers are expected to loop: the value that finds the channel empty wakes one receiver,
// which then takes values until the channel is empty again; values arriving meanwhile wake
// another receiver only once 32 of them wait. A receiver that stops after one value while
// values keep waiting leaves them to the next wake-up.
//
// A reader of several channels can be told when any of them gets a value or closes (OnReady)
// and take from each with TryReceive.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room; false (and `value` is dropped) when the channel is closed or
  // `ctx` is done.
  bool Send(const Context& ctx, T value) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
    if (closed_) return false;
    if (ctx.Done()) {
      PassOnLocked();
      return false;
    }
    PushLocked(std::move(value));
    return true;
  }

  // Never blocks; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Blocks until a value is there; nullopt when the channel is closed and drained, or `ctx`
  // is done.
  std::optional<T> Receive(const Context& ctx) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    if (ctx.Done()) {
      PassOnLocked();
      return std::nullopt;
    }
    return PopLocked();
  }

  // As Receive, but gives up at `deadline` too.
  std::optional<T> ReceiveUntil(const Context& ctx, Clock::time_point deadline) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    if (ctx.Done()) {
      PassOnLocked();
      return std::nullopt;
    }
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    if (on_ready_) on_ready_();
  }

  // `notify` runs after every value accepted and on Close, under the channel's lock: it must be
  // quick and must not use this channel. It runs once at once, for what is there already.
  void OnReady(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    on_ready_ = std::move(notify);
    if (on_ready_) on_ready_();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // How many values were ever accepted, by Send and TrySend together.
  uint64_t sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // A waiter leaving on cancellation may have taken the one notification meant for a waiter
  // that can still use it; hand it on.
  void PassOnLocked() {
    if (!items_.empty()) not_empty_.notify_one();
    if (items_.size() < capacity_ && !closed_) not_full_.notify_one();
  }
  // A receiver is woken when the first value arrives and then takes values until the channel
  // is empty, so later values need no wake-up of their own: a wake-up per value would cost a
  // system call and a thread switch each. Another receiver is woken for every kWakeEvery
  // values that pile up, so that a backlog is still shared.
  static constexpr size_t kWakeEvery = 32;
  void PushLocked(T value) {
    items_.push_back(std::move(value));
    ++sent_;
    if (items_.size() % kWakeEvery == 1) not_empty_.notify_one();
    if (on_ready_) on_ready_();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;             // guarded by mu_
  uint64_t sent_ = 0;               // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::function<void()> on_ready_;  // guarded by mu_
};

}  // namespace base
