// The check of who sends a partner request: a partner with credentials configured must present
// every one of them (client certificate, HTTP Basic, source address) on each request whose
// PartnerId names it. A partner without credentials is taken at its word, as before.
//
// A password is checked against its crypt(3) hash, which is slow on purpose, so that check runs
// on a pool of its own and never on an I/O thread; the digest (SHA-256) of each partner's last
// password that verified is kept in memory, and a later request with the same user and
// password compares digests in constant time instead of hashing again. A wrong password is
// hashed every time, so guessing costs the guesser the pool's time, not the partners'.
//
// Thread-safety: built once; Allows may be called from any number of threads at once.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/address_set.h"
#include "auth/partner_credentials.h"
#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/error.h"
#include "http/message.h"

namespace tolldesk::api::controller {

class PartnerGate {
 public:
  struct Partner {
    std::string id;
    auth::PartnerCredentials credentials;
  };

  // `hashing` runs the password checks; it may be null when no partner has a Basic user.
  PartnerGate(std::vector<Partner> partners, auth::AddressSet trusted_proxies,
              std::shared_ptr<base::BlockingPool> hashing);
  PartnerGate(const PartnerGate&) = delete;
  PartnerGate& operator=(const PartnerGate&) = delete;

  // Whether the partner `id` has credentials to check.
  bool Guards(std::string_view id) const { return Find(id) != nullptr; }
  // Whether `request` satisfies every credential of partner `id`; true for a partner that has
  // none (or is not configured: the request's checks refuse it).
  base::Async<bool> Allows(const http::Request& request, std::string_view id) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Guarded {
    std::string id;
    auth::PartnerCredentials without_basic;  // the address and certificate parts
    auth::PartnerCredentials basic;          // the Basic part alone; empty when not configured
    mutable std::mutex mu;
    mutable std::optional<Digest> verified;  // guarded by mu
  };

  const Guarded* Find(std::string_view id) const;

  std::vector<std::unique_ptr<Guarded>> partners_;  // only those with credentials
  const auth::AddressSet trusted_proxies_;
  const std::shared_ptr<base::BlockingPool> hashing_;
};

}  // namespace tolldesk::api::controller
