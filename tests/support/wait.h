// Waiting in tests for what another thread or process brings about: a condition checked until
// it holds or a deadline passes, never a bare sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// True as soon as `condition` holds; false when it still does not after `limit`. Checks every
// few milliseconds, for conditions that nothing announces (counters of a server, files).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testsupport
