// Listening TCP sockets for the servers of the process, set up in one way and failing with
// the texts the service writes for them.
//
// Thread-safety: plain functions; the acceptor returned belongs to the caller.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace http {

// "listen tcp <address>: <step>: <the system's text in lower case>", the error of a step of
// setting up a listener for `address`, as the caller names it (":8080", "127.0.0.1:6091").
// `ec` is a system error, as every step of the set-up reports.
base::Error ListenError(std::string_view address, std::string_view step,
                        const boost::system::error_code& ec);

// An acceptor on `ioc` listening on `port` of `host`, with the address reused and the system's
// longest queue of pending connections. Without a host it listens on every interface: the
// IPv6 wildcard taking IPv4 connections too, or the IPv4 wildcard where the host has no IPv6.
// Fails with ListenError for `address` and the step that failed (socket, bind or listen).
base::Result<boost::asio::ip::tcp::acceptor> Listen(
    boost::asio::io_context& ioc, const std::optional<boost::asio::ip::address>& host,
    uint16_t port, std::string_view address);

}  // namespace http
