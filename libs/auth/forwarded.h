// What a trusted reverse proxy tells about the client behind it: the client's address in
// X-Forwarded-For and the subject of the client certificate it verified.
//
// A proxy is trusted when the connection's peer address is in the set of trusted proxies.
// Headers from any other peer are ignored, since a client can write them freely. A trusted
// proxy must replace the certificate subject header rather than pass on what the client sent,
// and must append (not copy) the address it received the request from to X-Forwarded-For.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "auth/address_set.h"

namespace auth {

// The header in which a trusted proxy passes the subject of the client certificate it verified.
inline constexpr std::string_view kClientCertSubjectHeader = "X-Client-Cert-Subject";

// The address of the client. For a peer that is not a trusted proxy, the peer itself. Otherwise
// the entries of the X-Forwarded-For values (each a comma-separated list; several fields in
// their order of arrival) are walked from the right: trusted proxies are passed over and the
// first address that is not one is the client. Empty list elements are skipped. An entry that
// is not a plain IP address (a port, brackets, "unknown") ends the walk, and so does the end
// of the list; the result is then the last trusted hop seen, the peer when there was none.
boost::asio::ip::address ClientAddress(const boost::asio::ip::address& peer,
                                       std::span<const std::string_view> x_forwarded_for_values,
                                       const AddressSet& trusted_proxies);

// The value of the kClientCertSubjectHeader field without surrounding blanks when the peer is a
// trusted proxy; empty otherwise, and when the proxy sent none.
std::string ForwardedClientSubject(const boost::asio::ip::address& peer,
                                   std::string_view header_value,
                                   const AddressSet& trusted_proxies);

}  // namespace auth
