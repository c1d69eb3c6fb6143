/*
 * Opens, binds and starts a TCP acceptor, naming the failed step in the error. A given host fixes
 * the address family, while no host means IPv6 first and IPv4 as the fallback.
 */
#include "http/listener.h"

#include <string>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <fmt/format.h>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Error ListenError(std::string_view address, std::string_view step,
                        const boost::system::error_code& ec) {
  // Port 8080 being taken gives "listen tcp :8080: bind: address already in use".
  return base::Error::New(
      fmt::format("listen tcp {}: {}: {}", address, step, base::ErrnoText(ec.value())));
}

base::Result<tcp::acceptor> Listen(asio::io_context& ioc,
                                   const std::optional<asio::ip::address>& host, uint16_t port,
                                   std::string_view address) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep;
  if (host) {
    ep = tcp::endpoint(*host, port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return base::Fail(ListenError(address, "socket", ec));
  } else {
    ep = tcp::endpoint(tcp::v6(), port);
    acceptor.open(ep.protocol(), ec);
    // Must come before bind; a failure here leads to IPv4 just as a failed open does.
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this host: all IPv4 interfaces then.
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), port);
      // The IPv6 socket may be open already when only the option failed, and an open acceptor
      // cannot be opened again, so a fresh one replaces it.
      acceptor = tcp::acceptor(ioc);
      acceptor.open(ep.protocol(), ec);
      if (ec) return base::Fail(ListenError(address, "socket", ec));
    }
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return base::Fail(ListenError(address, "bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(ListenError(address, "listen", ec));
  return acceptor;
}

}  // namespace http
