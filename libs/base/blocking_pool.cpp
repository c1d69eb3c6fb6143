/*
 * Threads sharing one io_context run its handlers until their context is cancelled or Stop is
 * called.
 */
#include "base/blocking_pool.h"

#include <boost/asio/executor_work_guard.hpp>

namespace base {

BlockingPool::BlockingPool(const Context& ctx, int threads, const std::string& name)
    : ioc_(threads > 0 ? threads : 1) {
  for (int i = 0; i < (threads > 0 ? threads : 1); ++i) {
    threads_.emplace_back(ctx, name + std::to_string(i), [this](const Context& task_ctx) {
      auto reg = task_ctx.OnCancel([this] { ioc_.stop(); });
      // Keeps run() from returning, and the thread from ending, while the queue is empty.
      auto work = boost::asio::make_work_guard(ioc_);
      ioc_.run();
    });
  }
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Stop() {
  // Handlers still queued are not run; one already running finishes first.
  ioc_.stop();
  for (Task& t : threads_) t.Stop();
  threads_.clear();
}

}  // namespace base
