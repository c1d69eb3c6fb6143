// Running what a request awaits from a test's own thread.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.h"

// Runs `op` to its end on an executor of its own and returns its result; what it throws is
// thrown here.
template <typename T>
T RunAwait(base::Async<T> op) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(
      ioc, [&]() -> base::Async<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { fault = e; });
  ioc.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}
