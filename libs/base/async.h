// Work that finishes later, awaited without a thread waiting for it.
//
// An operation that waits (a call to another service, a synced disk write, a store read) is a
// C++20 coroutine on a Boost.Asio executor: it returns Async<T> and its caller co_awaits it. The
// caller resumes on its own executor whatever thread finished the operation, so a request
// served on an I/O thread stays on that thread from its first byte to its last.
//
// AwaitCallback turns an operation that reports through a completion callback (gRPC's callback
// API, the outbox's group commit) into an awaitable; BlockingPool runs what can only block on
// threads of its own.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

template <typename T>
using Async = boost::asio::awaitable<T>;

// Calls `start` with a completion and suspends the calling coroutine until the completion is
// called (exactly once, from any thread, possibly from `start` itself); the coroutine then
// resumes on its own executor with the value. `start` must not block.
//
// g++ 12 destroys the temporaries of a co_await expression twice (a lambda with captures, an
// argument built in place): build the operation in a named variable first and await that,
//   auto op = AwaitCallback<T>([...](...) {...});
//   T value = co_await std::move(op);
// and pass only named objects or references to a coroutine inside a co_await.
template <typename T, typename Start>
Async<T> AwaitCallback(Start start) {
  // The start function is shared rather than moved through asio's initiation, which copies
  // its arguments into a coroutine frame of its own.
  auto holder = std::make_shared<Start>(std::move(start));
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [holder](auto handler) {
        using Handler = decltype(handler);
        // The completion is a std::function, which must be copyable; the handler is not.
        struct Pending {
          Handler handler;
          boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
        };
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
        (*holder)(std::function<void(T)>([pending](T value) {
          auto executor = pending->work.get_executor();
          boost::asio::post(executor, [pending, value = std::move(value)]() mutable {
            std::move(pending->handler)(std::move(value));
            pending->work.reset();
          });
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace base
