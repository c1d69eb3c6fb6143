// The credentials configured for one partner and the check of a request against them.
//
// A partner may be given any of three credentials: a client certificate (by its subject or one
// of its subject alternative names), an HTTP Basic user with a password hash, and the source
// addresses it calls from. A request is accepted when it satisfies every credential that is
// configured; a partner with none configured satisfies Authenticate trivially, so the caller
// decides through any() whether such a partner is served at all.
//
// Thread-safety: plain values and functions without shared state; a PartnerCredentials may be
// read from any number of threads.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "auth/address_set.h"
#include "auth/basic.h"

namespace auth {

struct PartnerCredentials {
  // The subject DN, or a DNS name, e-mail address or URI among the subject alternative names,
  // that the client certificate must carry; any one of them is enough. Compared exactly, so a
  // DN is written in the form the caller renders certificate subjects in.
  std::vector<std::string> client_subjects;
  // HTTP Basic: both are needed. A user without a hash (or the reverse) accepts no request.
  std::string basic_user;
  std::string basic_password_hash;  // a crypt(3) hash; see password.h
  AddressSet sources;

  // True when at least one credential is configured.
  bool any() const;
};

// What a request shows of its origin.
struct RequestFacts {
  // The client's address (after ClientAddress for requests through a trusted proxy).
  boost::asio::ip::address client;
  // The subject DN of the verified client certificate, from the TLS connection or from a
  // trusted proxy (ForwardedClientSubject); empty without one.
  std::string client_subject;
  // The DNS names, e-mail addresses and URIs among the certificate's subject alternative names.
  std::vector<std::string> client_sans;
  // The Authorization header's credentials, when it carried valid Basic ones.
  std::optional<BasicCredentials> basic;
};

// True when the request satisfies every configured credential of the partner. The address and
// the certificate are checked first, so a request that fails them costs no password hash; the
// user name is compared in constant time and the password is hashed even when the user is
// wrong, so the time taken does not tell whether the user was right. The password check is
// slow (see password.h).
bool Authenticate(const PartnerCredentials& credentials, const RequestFacts& facts);

// A stand-in for a secret in a printed configuration: "***", or "" when nothing is set, so
// that a log line shows whether a secret is configured but never what it is.
std::string Mask(std::string_view secret);

}  // namespace auth
