// A small HTTP/1.1 client for the partner routes: one kept-alive connection per Connection,
// requests on it one after another, each exchange bounded by a time-out.
//
// Thread-safety: a Connection belongs to one coroutine at a time, on its executor's thread.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async.h"
#include "base/duration.h"
#include "base/error.h"
#include "tools/partner/answer.h"

namespace tolldesk::tools::partner {

// Where the gateway listens, from "http://host[:port][/prefix]".
struct Endpoint {
  std::string host;
  std::string port;       // "80" when the URL names none
  std::string prefix;     // put before the route, without a trailing slash
  std::string authority;  // the Host header: host[:port] as the URL gives it
};

// Fails for a URL that is not http:// with a host (`parse "<url>": ...`, or "only http:// URLs
// are served, not <scheme>").
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// One exchange: the answer, or the error that kept it from coming; and how long it took from
// the first byte sent (or the connect, when one was needed) to the last byte of the answer.
struct Exchange {
  base::Error error;
  Answer answer;
  base::Duration latency{};
};

class Connection {
 public:
  Connection(boost::asio::any_io_executor executor, Endpoint endpoint, base::Duration timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs `body` as application/xml to prefix + `path`. Connects when no connection is open;
  // a kept-alive connection that the gateway closed meanwhile is replaced once.
  base::Async<Exchange> Post(const std::string& path, const std::string& body);

 private:
  base::Async<Exchange> Attempt(const std::string& target, const std::string& body);

  boost::asio::any_io_executor executor_;
  const Endpoint endpoint_;
  const base::Duration timeout_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  bool open_ = false;
};

}  // namespace tolldesk::tools::partner
