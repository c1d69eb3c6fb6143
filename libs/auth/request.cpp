/*
 * Derives the client address and the credential facts from a request's connection data and
 * headers. The peer address is read first, because both the forwarded addresses and the forwarded
 * certificate subject are passed on together with it. With no trusted proxies configured, neither
 * forwarding header is consulted.
 */
#include "auth/request.h"

#include <string>
#include <string_view>
#include <vector>

#include "auth/basic.h"
#include "auth/forwarded.h"
#include "base/strings.h"

namespace auth {

namespace ip = boost::asio::ip;

ip::address PeerAddress(const http::Request& request) {
  boost::system::error_code ec;
  // The error_code overload reports unreadable text through ec instead of throwing.
  ip::address address = ip::make_address(std::string(http::PeerIP(request)), ec);
  return ec ? ip::address() : address;
}

namespace {

// The views point into the request's headers, so the request must outlive them. A repeated header
// gives one entry per field, in field order.
std::vector<std::string_view> ForwardedFor(const http::Request& request) {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : request.headers.fields()) {
    if (base::EqualFold(name, "X-Forwarded-For")) {
      values.push_back(value);
    }
  }
  return values;
}

// The client behind `peer`, as the trusted proxies tell it.
ip::address ClientBehind(const ip::address& peer, const http::Request& request,
                         const AddressSet& trusted_proxies) {
  if (trusted_proxies.empty()) return peer;
  const std::vector<std::string_view> forwarded = ForwardedFor(request);
  return ClientAddress(peer, forwarded, trusted_proxies);
}

}  // namespace

ip::address RequestClientAddress(const http::Request& request, const AddressSet& trusted_proxies) {
  return ClientBehind(PeerAddress(request), request, trusted_proxies);
}

RequestFacts FactsOf(const http::Request& request, const AddressSet& trusted_proxies) {
  RequestFacts facts;
  const ip::address peer = PeerAddress(request);
  facts.client = ClientBehind(peer, request, trusted_proxies);
  // A certificate verified on this connection takes precedence; the forwarded subject is then not
  // read.
  if (request.tls && request.tls->verified) {
    facts.client_subject = request.tls->subject;
    facts.client_sans = request.tls->sans;
  } else if (!trusted_proxies.empty()) {
    // Takes the peer, not facts.client: the header was sent by whoever holds the connection. This
    // path leaves client_sans unset.
    facts.client_subject = ForwardedClientSubject(
        peer, request.headers.Get(kClientCertSubjectHeader), trusted_proxies);
  }
  if (std::string_view authorization = request.headers.Get("Authorization");
      !authorization.empty()) {
    facts.basic = ParseBasic(authorization);
  }
  return facts;
}

}  // namespace auth
