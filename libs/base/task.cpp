#include "base/task.h"

#include <pthread.h>

#include <utility>

namespace base {

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes and a terminating zero; longer names are refused outright.
  std::string truncated = name.substr(0, 15);
  pthread_setname_np(pthread_self(), truncated.c_str());
}

Task::Task(const Context& parent, std::string name, std::function<void(const Context&)> fn)
    : name_(std::move(name)) {
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = std::move(cancel);
  thread_ = std::thread([ctx = std::move(ctx), name = name_, fn = std::move(fn)] {
    SetCurrentThreadName(name);
    fn(ctx);
  });
}

Task::Task(Task&& other) noexcept
    : name_(std::move(other.name_)),
      cancel_(std::move(other.cancel_)),
      thread_(std::move(other.thread_)) {
  other.cancel_ = nullptr;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Stop();
    name_ = std::move(other.name_);
    cancel_ = std::exchange(other.cancel_, nullptr);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Stop(); }

void Task::Stop() {
  if (cancel_) cancel_();
  Join();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
  // The function has returned: cancelling now only releases the context's registration with
  // its parent.
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

}  // namespace base
