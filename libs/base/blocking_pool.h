// The threads for work that can only block: a store read that is not in the mirror, a look-up
// of another service in discovery.
//
// A coroutine awaits Run; the work runs on one of the pool's threads and the coroutine resumes
// on its own executor with the result. A call that hangs holds one thread of the pool, never
// the caller's thread; work beyond the pool's threads waits its turn in order.
//
// Stop (and the destructor) ends the threads after the work they are running; work still
// queued is not run, and its awaiting coroutines never resume (they belong to executors that
// stop with the pool's owner).
//
// Thread-safety: Run may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/context.h"
#include "base/task.h"

namespace base {

class BlockingPool {
 public:
  // Starts `threads` threads named `name` followed by their number.
  BlockingPool(const Context& ctx, int threads, const std::string& name);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs `work()` on a thread of the pool; what it returns (by value) is the awaited result.
  template <typename Work>
  Async<std::invoke_result_t<Work&>> Run(Work work) {
    using T = std::invoke_result_t<Work&>;
    return AwaitCallback<T>([this, work = std::move(work)](std::function<void(T)> done) mutable {
      boost::asio::post(
          ioc_, [work = std::move(work), done = std::move(done)]() mutable { done(work()); });
    });
  }

  void Stop();

 private:
  boost::asio::io_context ioc_;
  std::vector<Task> threads_;
};

}  // namespace base
