/*
 * Splits each partner's credentials into a cheap part and a Basic part, then answers requests from
 * the two in that order. Allows looks the partner up and checks address and certificate at once.
 * It then tries the remembered digest, and goes to the hashing pool when that does not match. The
 * partner list is fixed after construction; the digest is the one value that changes, under its
 * partner's mutex.
 */
#include "services/api/controller/partner_gate.h"

#include <openssl/sha.h>

#include <utility>

#include "auth/constant_time.h"
#include "auth/request.h"

namespace tolldesk::api::controller {

PartnerGate::PartnerGate(std::vector<Partner> partners, auth::AddressSet trusted_proxies,
                         std::shared_ptr<base::BlockingPool> hashing)
    : trusted_proxies_(std::move(trusted_proxies)), hashing_(std::move(hashing)) {
  for (Partner& p : partners) {
    if (!p.credentials.any()) continue;
    auto guarded = std::make_unique<Guarded>();
    guarded->id = std::move(p.id);
    // The Basic strings are taken before the rest is moved, and the moved-from fields are then
    // cleared because a move leaves their content unspecified. Left filled, they would bring the
    // password check into the first, inline Authenticate.
    guarded->basic.basic_user = std::move(p.credentials.basic_user);
    guarded->basic.basic_password_hash = std::move(p.credentials.basic_password_hash);
    guarded->without_basic = std::move(p.credentials);
    guarded->without_basic.basic_user.clear();
    guarded->without_basic.basic_password_hash.clear();
    partners_.push_back(std::move(guarded));
  }
}

const PartnerGate::Guarded* PartnerGate::Find(std::string_view id) const {
  for (const auto& p : partners_) {
    if (p->id == id) return p.get();
  }
  return nullptr;
}

base::Async<bool> PartnerGate::Allows(const http::Request& request, std::string_view id) const {
  const Guarded* partner = Find(id);
  if (partner == nullptr) co_return true;
  auth::RequestFacts facts = auth::FactsOf(request, trusted_proxies_);
  // The address and the certificate first: they cost no hash.
  if (!auth::Authenticate(partner->without_basic, facts)) co_return false;
  if (!partner->basic.any()) co_return true;
  // Without a pool the password cannot be checked, so the request is refused, not let through.
  if (!facts.basic || hashing_ == nullptr) co_return false;

  std::string secret = facts.basic->user;
  // The zero byte separates the parts: user "ab" with password "c" must not give the same digest
  // as "a" with "bc".
  secret += '\0';
  secret += facts.basic->password;
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
  const std::string_view given(reinterpret_cast<const char*>(digest.data()), digest.size());
  bool known = false;
  {
    // The lock ends with this block, before the co_await below, so no thread holds it while a hash
    // runs.
    std::lock_guard lock(partner->mu);
    if (partner->verified) {
      known = auth::ConstantTimeEqual(
          given, std::string_view(reinterpret_cast<const char*>(partner->verified->data()),
                                  partner->verified->size()));
    }
  }
  if (known) co_return true;
  // The task owns the facts but merely points at the credentials, so the gate must outlive it.
  auto check = hashing_->Run([credentials = &partner->basic, facts = std::move(facts)] {
    return auth::Authenticate(*credentials, facts);
  });
  const bool ok = co_await std::move(check);
  if (ok) {
    std::lock_guard lock(partner->mu);
    partner->verified = digest;
  }
  co_return ok;
}

}  // namespace tolldesk::api::controller
