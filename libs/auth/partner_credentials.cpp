/*
 * A request passes through a chain of refusals: a credential that is set can end the check with
 * false, and one that is unset is skipped.
 */
#include "auth/partner_credentials.h"

#include <algorithm>

#include "auth/constant_time.h"
#include "auth/password.h"

namespace auth {
namespace {

bool CertificateMatches(const std::vector<std::string>& wanted, const RequestFacts& facts) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
    // A request without a certificate has an empty subject, which an empty configured name would
    // otherwise match.
    if (name.empty()) return false;
    return name == facts.client_subject ||
           std::find(facts.client_sans.begin(), facts.client_sans.end(), name) !=
               facts.client_sans.end();
  });
}

}  // namespace

bool PartnerCredentials::any() const {
  return !client_subjects.empty() || !basic_user.empty() || !basic_password_hash.empty() ||
         !sources.empty();
}

bool Authenticate(const PartnerCredentials& credentials, const RequestFacts& facts) {
  // An empty set contains no address, so without the empty() test a partner with no sources would
  // be refused everywhere.
  if (!credentials.sources.empty() && !credentials.sources.Contains(facts.client)) return false;
  if (!credentials.client_subjects.empty() &&
      !CertificateMatches(credentials.client_subjects, facts)) {
    return false;
  }
  if (credentials.basic_user.empty() && credentials.basic_password_hash.empty()) return true;
  // A hash without a user stops here; a user without a hash fails in VerifyPassword.
  if (!facts.basic || credentials.basic_user.empty()) return false;
  // Both results are computed before they are joined; calling inside one && would skip the hashing
  // for a wrong user.
  const bool user_ok = ConstantTimeEqual(facts.basic->user, credentials.basic_user);
  const bool password_ok = VerifyPassword(facts.basic->password, credentials.basic_password_hash);
  return user_ok && password_ok;
}

std::string Mask(std::string_view secret) { return secret.empty() ? "" : "***"; }

}  // namespace auth
