// Owned tasks: threads that belong to the object that started them.
//
// A Task runs a function on its own named thread with a context derived from the one given
// at start. Stop cancels that context and joins the thread; the destructor does the same, so
// no thread outlives its owner. The function must return soon after its context is done.
//
// Thread-safety: a Task is used by its owner only; Stop, Join and the moves must not run
// concurrently on the same Task.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/context.h"

namespace base {

class Task {
 public:
  Task() = default;
  // Starts `fn(ctx)` on a new thread named `name` (the first 15 bytes are what the system
  // keeps) with a child of `parent`.
  Task(const Context& parent, std::string name, std::function<void(const Context&)> fn);
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;  // stops the task it held
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Cancels the task's context and waits for the function to return. Idempotent. Must not be
  // called from the task's own thread (a thread cannot join itself).
  void Stop();
  // Waits for the function to return without cancelling it (same restriction as Stop).
  void Join();
  bool running() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  CancelFunc cancel_;
  std::thread thread_;
};

// Names the calling thread (as the diagnostics and debuggers show it).
void SetCurrentThreadName(const std::string& name);

}  // namespace base
