// What an HTTP request shows of who sent it, as the trusted proxies let it be told: the
// client's address and the facts a partner's credentials are checked against.
//
// The TLS peer comes from the connection the server read the request from; behind a trusted
// proxy, the proxy's X-Forwarded-For and X-Client-Cert-Subject stand for the client's own
// (see forwarded.h). From any other peer those headers are ignored.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <utility>

#include <boost/asio/ip/address.hpp>

#include "auth/address_set.h"
#include "auth/partner_credentials.h"
#include "http/message.h"

namespace auth {

// The peer of the connection, from the request's "ip:port" (or "[ip]:port"); the unspecified
// address when that does not read.
boost::asio::ip::address PeerAddress(const http::Request& request);

// The client's address: the peer, or behind a trusted proxy the address it forwarded.
boost::asio::ip::address RequestClientAddress(const http::Request& request,
                                              const AddressSet& trusted_proxies);

// The facts of the request for Authenticate.
RequestFacts FactsOf(const http::Request& request, const AddressSet& trusted_proxies);

}  // namespace auth
