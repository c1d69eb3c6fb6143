// The charge rules: what a partner is asked to pay for a session, from the cost the billing
// service prices, plus the session's additions, minus what was paid, never below zero.
//
// The session given is taken as complete: payments that are still waiting in the outbox must
// already be merged into it by the caller.
//
// Thread-safety: holds only its repository; safe for concurrent use when the repository is.
#pragma once

#include <memory>

#include "domain/billing/billing.h"

namespace tolldesk::billing::usecase {

class Usecase final : public domain::billing::Usecase {
 public:
  explicit Usecase(std::shared_ptr<domain::billing::Repository> repository);

  // Fails only when the cost cannot be had ("get sessions cost error: ..."), with a zero charge.
  base::Async<base::Result<domain::billing::Charge>> GetCharge(
      const base::Context& ctx, const domain::session::Session& session) override;

 private:
  const std::shared_ptr<domain::billing::Repository> repository_;
};

}  // namespace tolldesk::billing::usecase
