// Threads that load a server under test until told to stop: Stop (or the destructor, also when
// an assertion returns early) tells them and joins them. A thread's loop asks running().
//
// Thread-safety: Start and Stop from the test thread; running() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class LoadThreads {
 public:
  LoadThreads() = default;
  LoadThreads(const LoadThreads&) = delete;
  LoadThreads& operator=(const LoadThreads&) = delete;
  ~LoadThreads() { Stop(); }

  void Start(std::function<void()> loop) { threads_.emplace_back(std::move(loop)); }
  bool running() const { return !stopped_.load(); }
  void Stop() {
    stopped_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
