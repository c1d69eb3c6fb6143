/*
 * Turns the configured access settings into one Access value, stopping at the first setting that
 * fails. ReadAccess checks the TLS file settings, parses the two address lists, then walks the
 * partners: those with credentials go through ReadCredentials, the rest leave only their
 * identifier. Errors found in a partner's credentials pass through PartnerError, so they name the
 * partner.
 */
#include "app/access.h"

#include <utility>

#include <fmt/format.h>

#include "auth/password.h"
#include "base/strings.h"

namespace tolldesk::app {

namespace {

base::Error PartnerError(const std::string& id, const std::string& what) {
  return base::Error::New(fmt::format("partner {} credentials error: {}", base::Quote(id), what));
}

base::Result<auth::PartnerCredentials> ReadCredentials(const config::Partner& partner) {
  const config::Credentials& c = partner.credentials;
  auth::PartnerCredentials out;
  out.client_subjects = c.client_subjects;
  // Trimming serves the test only: "  " is refused, while " a " is kept with its spaces.
  for (const std::string& subject : c.client_subjects) {
    if (base::TrimSpace(subject).empty()) {
      return base::Fail(PartnerError(partner.id, "client_subjects holds an empty subject"));
    }
  }
  // Both empty passes, as a partner without a password; a user "shop" without a hash gives false
  // != true and fails.
  if (c.basic_user.empty() != c.basic_password_hash.empty()) {
    return base::Fail(PartnerError(partner.id, "basic_user and basic_password_hash go together"));
  }
  // Basic authentication splits at the first colon: user "a:b" with password "c" would arrive as
  // user "a", password "b:c".
  if (c.basic_user.find(':') != std::string::npos) {
    return base::Fail(PartnerError(partner.id, "basic_user may not hold a colon"));
  }
  if (!c.basic_password_hash.empty()) {
    if (base::Error err = auth::CheckPasswordHash(c.basic_password_hash); err) {
      return base::Fail(PartnerError(partner.id, "basic_password_hash: " + err.text()));
    }
  }
  out.basic_user = c.basic_user;
  out.basic_password_hash = c.basic_password_hash;
  base::Result<auth::AddressSet> sources = auth::AddressSet::Parse(c.sources);
  if (!sources) return base::Fail(PartnerError(partner.id, "sources: " + sources.error().text()));
  out.sources = *std::move(sources);
  return out;
}

}  // namespace

// The hash alone decides, since ReadCredentials refuses a user without one. Application::New
// starts the hashing pool only on true.
bool Access::HasPasswords() const {
  for (const auto& p : guarded) {
    if (!p.credentials.basic_password_hash.empty()) return true;
  }
  return false;
}

base::Result<Access> ReadAccess(const config::Config& config) {
  Access access;
  if (const config::Tls& tls = config.http.tls;
      tls.enabled() && (tls.cert_file.empty() || tls.key_file.empty())) {
    return base::Fail(base::Error::New("http.tls: cert_file and key_file go together"));
  }
  // Application::New passes the CA file on only when TLS is enabled, so without this check the
  // setting would be silently ignored.
  if (!config.http.tls.client_ca_file.empty() && !config.http.tls.enabled()) {
    return base::Fail(base::Error::New("http.tls: client_ca_file needs cert_file and key_file"));
  }
  base::Result<auth::AddressSet> trusted = auth::AddressSet::Parse(config.http.trusted_proxies);
  if (!trusted) {
    return base::Fail(base::Error::Wrap("http.trusted_proxies", trusted.error()));
  }
  access.trusted_proxies = *std::move(trusted);
  base::Result<auth::AddressSet> stations = auth::AddressSet::Parse(config.http.state_sources);
  if (!stations) return base::Fail(base::Error::Wrap("http.state_sources", stations.error()));
  access.state_sources = *std::move(stations);
  for (const config::Partner& partner : config.partners) {
    if (!partner.credentials.any()) {
      access.unguarded.push_back(partner.id);
      continue;
    }
    base::Result<auth::PartnerCredentials> credentials = ReadCredentials(partner);
    if (!credentials) return base::Fail(credentials.error());
    access.guarded.push_back({partner.id, *std::move(credentials)});
  }
  return access;
}

}  // namespace tolldesk::app
