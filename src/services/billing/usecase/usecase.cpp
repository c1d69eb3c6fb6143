#include "services/billing/usecase/usecase.h"

#include <cstdint>
#include <utility>

namespace tolldesk::billing::usecase {
namespace {

// Signed 64-bit arithmetic that wraps instead of being undefined on overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

Usecase::Usecase(std::shared_ptr<domain::billing::Repository> repository)
    : repository_(std::move(repository)) {}

base::Async<base::Result<domain::billing::Charge>> Usecase::GetCharge(
    const base::Context& ctx, const domain::session::Session& session) {
  base::Result<int64_t> cost = co_await repository_->GetCost(ctx, session);
  if (!cost) co_return base::Fail(base::Error::Wrap("get sessions cost error", cost.error()));

  // Change and top-up methods count like any payment: the stand service books them as paid.
  int64_t paid = 0;
  for (const domain::session::Payment& p : session.payments) paid = WrapAdd(paid, p.amount);
  int64_t additions = 0;
  for (const domain::session::Addition& a : session.additions) {
    additions = WrapAdd(additions, a.amount);
  }

  domain::billing::Charge charge;
  charge.cost = static_cast<uint32_t>(*cost);
  charge.paid = static_cast<uint32_t>(paid);
  charge.additions = additions;
  int64_t due = WrapSub(WrapAdd(*cost, additions), paid);
  charge.amount = due < 0 ? 0 : due;
  co_return charge;
}

}  // namespace tolldesk::billing::usecase
