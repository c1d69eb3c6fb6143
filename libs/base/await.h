// Waiting on the calling thread for work that answers through a completion callback.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wait_scope.h"

namespace base {

// Calls `start` with a completion and waits, inside a WaitScope, until the completion has been
// called (from any thread, or from `start` itself); returns the value it was called with. The
// completion must be called exactly once.
template <typename T>
T Await(const std::function<void(std::function<void(T)>)>& start) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  // Shared with the completion: it may still be inside notify when the waiter returns.
  auto state = std::make_shared<State>();
  start([state](T value) {
    std::lock_guard lock(state->mu);
    state->value.emplace(std::move(value));
    state->cv.notify_one();
  });
  WaitScope waiting;
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->value.has_value(); });
  return std::move(*state->value);
}

}  // namespace base
