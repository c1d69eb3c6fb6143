/*
 * Sends requests over one TCP connection and turns failures into error values. ParseEndpoint
 * splits a URL into what the resolver, the Host header and the request line need. Post calls
 * Attempt, and calls it a second time if a connection kept from before failed other than by
 * time-out. Attempt connects when `open_` is false, and leaves it true only after an exchange
 * without error whose answer allows reuse.
 */
#include "tools/partner/http_client.h"

#include <chrono>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "base/url.h"

namespace tolldesk::tools::partner {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Far more than any answer of the partner routes; a larger one is not an answer.
constexpr uint64_t kMaxAnswerBytes = 8 << 20;

// Marks an exchange that ran out of time, which is not repeated.
const base::Error ErrTimedOut = base::Error::New("timed out");

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme != "http") {
    return base::Fail(base::Error::New(
        fmt::format("only http:// URLs are served, not {}",
                    parsed->scheme.empty() ? std::string(url) : parsed->scheme + "://")));
  }
  Endpoint e;
  e.host = parsed->Hostname();
  if (e.host.empty())
    return base::Fail(base::Error::New(fmt::format("parse \"{}\": no host", url)));
  e.port = parsed->Port().empty() ? "80" : parsed->Port();
  e.authority = parsed->host;
  e.prefix = parsed->path;
  while (!e.prefix.empty() && e.prefix.back() == '/') e.prefix.pop_back();
  return e;
}

Connection::Connection(asio::any_io_executor executor, Endpoint endpoint, base::Duration timeout)
    : executor_(executor), endpoint_(std::move(endpoint)), timeout_(timeout), stream_(executor) {}

base::Async<Exchange> Connection::Post(const std::string& path, const std::string& body) {
  const std::string target = endpoint_.prefix + path;
  // Taken before Attempt, which changes `open_`. A failed Attempt leaves the connection closed, so
  // the repeat connects anew; its result, latency included, replaces the first.
  const bool reused = open_;
  auto first = Attempt(target, body);
  Exchange ex = co_await std::move(first);
  // The gateway may close a kept-alive connection while it idles; that is no failure of the
  // exchange, which goes out once more on a new connection.
  if (ex.error && reused && !base::Is(ex.error, ErrTimedOut)) {
    auto again = Attempt(target, body);
    ex = co_await std::move(again);
  }
  co_return ex;
}

base::Async<Exchange> Connection::Attempt(const std::string& target, const std::string& body) {
  Exchange ex;
  const auto started = std::chrono::steady_clock::now();
  std::string_view step = "connect to";
  try {
    if (!open_) {
      tcp::resolver resolver(executor_);
      auto resolve = resolver.async_resolve(endpoint_.host, endpoint_.port, asio::use_awaitable);
      tcp::resolver::results_type addresses = co_await std::move(resolve);
      stream_.expires_after(timeout_);
      auto connect = stream_.async_connect(addresses, asio::use_awaitable);
      co_await std::move(connect);
      open_ = true;
      // Bytes left over from an earlier connection would otherwise be parsed as the start of this
      // one's answer.
      buffer_.clear();
    }
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, endpoint_.authority);
    request.set(http::field::content_type, "application/xml");
    request.set(http::field::user_agent, "tolldesk-partner");
    request.keep_alive(true);
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    // One deadline for the whole exchange, sending and answer together.
    step = "send to";
    // Replaces the connect's deadline: with a time-out of 5 s, connecting may take 5 s and the
    // exchange another 5 s.
    stream_.expires_after(timeout_);
    auto write = http::async_write(stream_, request, asio::use_awaitable);
    co_await std::move(write);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    step = "read the answer from";
    auto read = http::async_read(stream_, buffer_, parser, asio::use_awaitable);
    co_await std::move(read);
    http::response<http::string_body> response = parser.release();
    ex.answer.status = static_cast<int>(response.result_int());
    ex.answer.content_type = std::string(response[http::field::content_type]);
    ex.answer.body = std::move(response.body());
    if (!response.keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
      open_ = false;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) {
      // Built on ErrTimedOut so that Post can tell a time-out apart with base::Is and not send the
      // request again.
      ex.error =
          base::Error::WithText(fmt::format("{} {}: no answer within {}", step, endpoint_.authority,
                                            base::FormatDuration(timeout_)),
                                ErrTimedOut);
    } else {
      ex.error =
          base::Error::New(fmt::format("{} {}: {}", step, endpoint_.authority, e.code().message()));
    }
  } catch (const std::exception& e) {
    ex.error = base::Error::New(fmt::format("{} {}: {}", step, endpoint_.authority, e.what()));
  }
  // After a failure the stream may hold half an exchange, and a late answer could be taken for the
  // next request's.
  if (ex.error) {
    stream_.close();
    open_ = false;
  }
  ex.latency = std::chrono::steady_clock::now() - started;
  co_return ex;
}

}  // namespace tolldesk::tools::partner
