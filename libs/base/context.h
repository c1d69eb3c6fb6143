// Call contexts: cancellation, deadlines and request-scoped values.
//
// A Context is an immutable handle shared by value. Cancelling a context cancels every context
// derived from it; a child never cancels its parent. A deadline cancels the context when it
// passes (with Err() == ErrDeadlineExceeded). Values are looked up from the child towards the
// root.
//
// Blocked code wakes on cancellation either by waiting on the context itself (`Wait`,
// `WaitFor`) or by registering a callback with `OnCancel` that notifies its own condition
// variable, so that one wait covers the context and its other inputs together.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "base/error.h"

namespace base {

// Err() of a context cancelled by its cancel function: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;

// A key for a context value. Keys are compared by address: declare each one once, as a
// namespace-scope constant, e.g. `inline const base::ContextKey<std::string> kGuidKey;`.
template <typename T>
struct ContextKey {};

namespace internal {
struct ContextState;
struct CancelState;
// Now plus `timeout`, saturating at the end of time.
Clock::time_point After(Clock::duration timeout);
}  // namespace internal

// Unregisters its callback when destroyed (or on Reset). Move-only. When the callback is
// running on another thread at that moment, destruction waits for it to return, so whatever
// the callback touches may be destroyed right after; destroying it from within its own
// callback does not wait.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no values, no deadline.
  static Context Background();

  // Default-constructed contexts are the background context.
  Context();

  // True once the context is cancelled or its deadline passed.
  bool Done() const;
  // Empty while not done; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context becomes done: at once, on this thread, if it already is;
  // otherwise on the thread that cancels it. `fn` must be quick and must not block; typical use
  // is notifying a condition variable. The registration removes the callback when destroyed;
  // after that returns, `fn` is not running and will not run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The value stored under `key` by this context or its nearest ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend Context WithValueImpl(const Context&, const void*, std::shared_ptr<const void>);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<internal::ContextState> state_;
};

// The cancel function cancels the child (and its descendants); calling it again does nothing.
// It should be called once the child is no longer needed: until then, or until the child
// and its cancel function are all dropped, the child stays registered with its parent.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base
