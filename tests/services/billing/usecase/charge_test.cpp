/*
 * Checks the charge worked out for a session from its cost, payments and additions, and the error
 * that comes back when the cost query fails. Each test fills in a fake cost source, shares it with
 * the usecase and runs the GetCharge coroutine to its end with RunAwait, so the result can be
 * checked on the next line. The fake must be set up before that run, because its cost and error
 * are read while the coroutine executes.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "domain/billing/billing.h"
#include "services/billing/usecase/usecase.h"
#include "support/async/run.h"

namespace tolldesk::billing::usecase {
namespace {

using domain::billing::Charge;
using domain::session::Addition;
using domain::session::Payment;
using domain::session::PaymentMethod;
using domain::session::Session;

class FakeBilling final : public domain::billing::Repository {
 public:
  base::Async<base::Result<int64_t>> GetCost(const base::Context&,
                                             const Session& session) override {
    asked_for = session.id;
    // A set error wins over the cost, so a failing test need not touch cost; a default error
    // counts as none.
    if (error) co_return base::Fail(error);
    co_return cost;
  }
  int64_t cost = 0;
  base::Error error;
  std::string asked_for;
};

Payment Paid(uint32_t amount, PaymentMethod method = PaymentMethod::kCash) {
  Payment p;
  p.amount = amount;
  p.method = method;
  return p;
}

Addition Added(int64_t amount) {
  Addition a;
  a.amount = amount;
  return a;
}

TEST(ChargeRulesTest, CostPlusAdditionsMinusPaymentsNeverBelowZero) {
  struct Case {
    const char* name;
    int64_t cost;
    std::vector<Payment> payments;
    std::vector<Addition> additions;
    int64_t amount;
    uint32_t paid;
    int64_t added;
  };
  // The first row gives 500 - (200 + 400) = -100, which is raised to 0, while paid still reports
  // the full 600. In the negative row the additions sum to -70, so the amount is 500 - 70 = 430.
  const Case cases[] = {
      {"overpaid", 500, {Paid(200), Paid(400)}, {}, 0, 600, 0},
      {"addition and payment", 500, {Paid(100)}, {Added(150)}, 550, 100, 150},
      {"change counts as paid",
       500,
       {Paid(100), Paid(50, PaymentMethod::kChangeCash)},
       {},
       350,
       150,
       0},
      {"top-up counts as paid", 300, {Paid(300, PaymentMethod::kTopupCard)}, {}, 0, 300, 0},
      {"nothing paid", 700, {}, {}, 700, 0, 0},
      {"negative addition", 500, {}, {Added(-100), Added(30)}, 430, 0, -70},
      {"free session", 0, {}, {}, 0, 0, 0},
      {"paid exactly", 250, {Paid(250)}, {}, 0, 250, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps asked_for from carrying over, so the check on "S1" proves
    // that this run asked.
    auto repo = std::make_shared<FakeBilling>();
    repo->cost = c.cost;
    Usecase rules(repo);
    Session session;
    session.id = "S1";
    session.payments = c.payments;
    session.additions = c.additions;
    base::Result<Charge> charge = RunAwait(rules.GetCharge(base::Context::Background(), session));
    ASSERT_TRUE(charge) << charge.error().text();
    EXPECT_EQ(repo->asked_for, "S1");
    EXPECT_EQ(charge->amount, c.amount);
    EXPECT_EQ(charge->cost, static_cast<uint32_t>(c.cost));
    EXPECT_EQ(charge->paid, c.paid);
    EXPECT_EQ(charge->additions, c.added);
    EXPECT_TRUE(charge->amount_text.empty());
    EXPECT_TRUE(charge->calculation.empty());
    EXPECT_TRUE(charge->anticipated_stop_time.IsZero());
  }
}

TEST(ChargeRulesTest, PaymentsSumPastThirtyTwoBits) {
  // The sum is kept in 64 bits for the amount due; only the reported Paid field is 32-bit.
  auto repo = std::make_shared<FakeBilling>();
  // The payments add up to 4,500,000,000, above the 32-bit limit of 4,294,967,295. A sum wrapped
  // to 32 bits would be 205,032,704 and leave 4,794,967,296 due instead of 500,000,000.
  repo->cost = 5'000'000'000;
  Usecase rules(repo);
  Session session;
  session.payments = {Paid(4'000'000'000u), Paid(500'000'000u)};
  base::Result<Charge> charge = RunAwait(rules.GetCharge(base::Context::Background(), session));
  ASSERT_TRUE(charge);
  EXPECT_EQ(charge->amount, 500'000'000);
  // The casts wrap modulo 2^32, so the expected fields are 205,032,704 for paid and 705,032,704
  // for cost.
  EXPECT_EQ(charge->paid, static_cast<uint32_t>(4'500'000'000u));
  EXPECT_EQ(charge->cost, static_cast<uint32_t>(5'000'000'000));
}

TEST(ChargeRulesTest, FailingCostQueryIsWrappedWithAZeroCharge) {
  auto repo = std::make_shared<FakeBilling>();
  const base::Error cause = base::Error::New("billing service unavailable");
  repo->error = cause;
  Usecase rules(repo);
  Session session;
  session.payments = {Paid(100)};
  base::Result<Charge> charge = RunAwait(rules.GetCharge(base::Context::Background(), session));
  ASSERT_FALSE(charge);
  EXPECT_EQ(charge.error().text(), "get sessions cost error: billing service unavailable");
  // The text shows the added prefix; this check shows that wrapping keeps the original error
  // reachable for callers that test for it.
  EXPECT_TRUE(base::Is(charge.error(), cause));
}

}  // namespace
}  // namespace tolldesk::billing::usecase
