// Bounded channels between tasks.
//
// Senders block while the channel is full, receivers while it is empty; both wake when the
// channel is closed or their context is done. After Close, receivers drain what is left and
// then see the end.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // Blocks until there is room; false when the channel is closed or `ctx` is done first.
  bool Send(const Context& ctx, T value) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value is there; nullopt when the channel is closed and drained, or `ctx`
  // is done first.
  std::optional<T> Receive(const Context& ctx) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    return PopLocked();
  }

  // As Receive, but gives up at `deadline` too.
  std::optional<T> ReceiveUntil(const Context& ctx, Clock::time_point deadline) {
    // Registered before taking the lock: the callback runs at once when ctx is already done.
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    if (ctx.Done()) return std::nullopt;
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

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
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
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
