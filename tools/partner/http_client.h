// A small HTTP/1.1 client for the partner routes: one kept-alive connection per Connection,
// plain or over TLS, requests on it one after another, each exchange bounded by a time-out.
//
// Thread-safety: a Connection belongs to one coroutine at a time, on its executor's thread. A
// Gateway is read-only once made and shared by the connections of a run.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/async.h"
#include "base/duration.h"
#include "base/error.h"
#include "tools/partner/answer.h"
#include "tools/partner/options.h"

namespace tolldesk::tools::partner {

// Where the gateway listens, from "http://host[:port][/prefix]" or "https://...".
struct Endpoint {
  bool tls = false;       // https://
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // "80" or "443" when the URL names none
  std::string prefix;     // put before the route, without a trailing slash
  std::string authority;  // the Host header: host[:port] as the URL gives it
};

// Fails for a URL that is not http:// or https:// with a host (`parse "<url>": ...`, "only
// http:// and https:// URLs are served, not <scheme>"), and for one with a user or password,
// which belong in -user and -password where they are never shown.
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// The gateway as every connection of a run talks to it.
struct Gateway {
  Endpoint endpoint;
  // For https://: TLS 1.2 or later, the gateway's certificate checked against the CAs and the
  // URL's host (unless -insecure), and the client certificate presented when one is given.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string authorization;  // the Authorization header's value; empty for none
};

// The Gateway for `endpoint` from the TLS and Basic options: it loads -cacert (or the system's
// CAs), -cert and -key, and takes the password from -password, the first line of
// -password-file or else the environment variable TOLLDESK_PARTNER_PASSWORD. Fails with the
// option and the reason: a file that cannot be read or is no PEM, a key that is not the
// certificate's, TLS options with an http:// URL, -user without a password.
base::Result<Gateway> MakeGateway(const Endpoint& endpoint, const Options& options);

// "Basic <base64 of user:password>".
std::string BasicAuthorization(std::string_view user, std::string_view password);

// One exchange: the answer, or the error that kept it from coming; and how long it took from
// the first byte sent (or the connect, when one was needed) to the last byte of the answer.
struct Exchange {
  base::Error error;
  Answer answer;
  base::Duration latency{};
};

class Connection {
 public:
  Connection(boost::asio::any_io_executor executor, Gateway gateway, base::Duration timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs `body` as application/xml to prefix + `path`. Connects (and shakes hands over TLS)
  // when no connection is open; a kept-alive connection that the gateway closed meanwhile is
  // replaced once.
  base::Async<Exchange> Post(const std::string& path, const std::string& body);

 private:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  base::Async<Exchange> Attempt(const std::string& target, const std::string& body);
  base::Async<void> Open(std::string_view& step);
  boost::beast::tcp_stream& Socket();
  void Close();

  boost::asio::any_io_executor executor_;
  const Gateway gateway_;
  const base::Duration timeout_;
  boost::beast::tcp_stream plain_;
  // A new one for every TLS connection: a TLS session's state does not outlive its socket.
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
  bool open_ = false;
};

}  // namespace tolldesk::tools::partner
