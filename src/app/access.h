// Who may reach the gateway, read from the configuration and checked once at start: the
// proxies whose forwarded headers are believed, where pay stations may report from, and the
// credentials of each partner.
//
// Thread-safety: plain values and a function without shared state.
#pragma once

#include <string>
#include <vector>

#include "app/config/config.h"
#include "auth/address_set.h"
#include "base/error.h"
#include "services/api/controller/partner_gate.h"

namespace tolldesk::app {

struct Access {
  auth::AddressSet trusted_proxies;
  auth::AddressSet state_sources;  // empty: pay stations may report from anywhere
  // The partners with credentials, and the identifiers of those without.
  std::vector<api::controller::PartnerGate::Partner> guarded;
  std::vector<std::string> unguarded;

  // Whether some partner logs in with a password (whose hash needs threads of its own).
  bool HasPasswords() const;
};

// Fails with the first setting that does not read: "http.tls: cert_file and key_file go
// together", "http.trusted_proxies: invalid address
// range ...", "http.state_sources: ...", "partner %q credentials error: <what is wrong>".
base::Result<Access> ReadAccess(const config::Config& config);

}  // namespace tolldesk::app
