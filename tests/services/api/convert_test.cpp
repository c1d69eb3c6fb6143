/*
 * Checks the conversions between partner message structs and domain session records in both
 * directions. Request payments and additions become domain records through ToSessionPayments and
 * ToSessionAdditions, and domain records become answer entries through PaymentsToProto and
 * AdditionsToProto. PaymentMethod and ToPbPaymentType translate the payment type text underneath.
 * The last test hands converted entries on to Encode, because an empty or zero field matters only
 * by what the written document then shows. The tests share no state and can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "services/api/controller/partner_xml/convert.h"
#include "services/api/controller/partner_xml/messages.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

using domain::session::AdditionType;
using M = domain::session::PaymentMethod;

// The two directions are checked apart because the mapping is not one to one: unknown texts
// collapse to cash on the way in, and some methods share a text on the way out.
TEST(ConvertTest, PaymentTypeTable) {
  struct Case {
    std::string text;
    M method;
  };
  const Case cases[] = {
      {"Parking_Cash", M::kCash},
      {"Parking_PayCard", M::kCreditCard},
      {"Parking_PayTicket", M::kTicket},
      {"ChangeCash", M::kChangeCash},
      {"ChangeToCard", M::kChangeToCard},
      {"ChangeToAccount", M::kChangeToAccount},
      {"TopUpAccount", M::kTopupAccount},
      {"TopUpCard", M::kTopupCard},
      {"ChangeError", M::kChangeError},
      {"TopUpError", M::kTopupError},
      {"CashChangeError", M::kCashChangeError},
      {"CashIncassing", M::kCashIncassing},
      // Anything else is cash, other letter cases included.
      {"", M::kCash},
      {"parking_cash", M::kCash},
      {"Cash", M::kCash},
      {"PARKING_PAYCARD", M::kCash},
      {"Parking_PayCard ", M::kCash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PaymentMethod(c.text), c.method);
  }
  // Each of these twelve codes needs a text of its own, since two methods sharing one text could
  // not both come back as themselves.
  for (int code = 1; code <= 13; ++code) {
    if (code == 4) continue;
    EXPECT_EQ(PaymentMethod(ToPbPaymentType(static_cast<M>(code))), static_cast<M>(code)) << code;
  }
  // An other card is written with the credit card text, so reading it back yields kCreditCard and
  // the distinction is lost.
  EXPECT_EQ(ToPbPaymentType(M::kOtherCard), "Parking_PayCard");
  EXPECT_EQ(PaymentMethod(ToPbPaymentType(M::kOtherCard)), M::kCreditCard);
  EXPECT_EQ(ToPbPaymentType(M::kUnknown), "Parking_Cash");
  // Numbers outside the codes walked above, here 14 and -1, must still give a usable text, the
  // same cash text as kUnknown.
  EXPECT_EQ(ToPbPaymentType(static_cast<M>(14)), "Parking_Cash");
  EXPECT_EQ(ToPbPaymentType(static_cast<M>(-1)), "Parking_Cash");
}

TEST(ConvertTest, RequestPaymentsBecomeDomainPayments) {
  ParkInfoPayRequest r;
  r.term_id = "T-req";
  Payment full;
  full.uin = "P1";
  full.external_uin = "E1";
  full.rrn = "R1";
  full.auth_code = "A1";
  // Differs from the request's term_id so that the result shows which of the two wins.
  full.terminal = "T-own";
  full.card = "4111";
  full.date_time = base::Time::Date(2024, 3, 1, 10, 0, 0, 0, 3 * 3600);
  full.amount = 300;
  // Upper case here and "yes" in the second payment show that full is recognised whatever its
  // letter case, while another non-empty text does not count.
  full.type = "FULL";
  full.payment_type = "TopUpCard";
  Payment partial;
  partial.uin = "P2";
  partial.type = "yes";
  partial.payment_type = "parking_cash";
  r.payments = {full, partial};

  // The receiving time is taken from the clock during the call, so it can only be bounded. The two
  // checks below accept equality with either reading.
  const base::Time before = base::Time::Now();
  std::vector<domain::session::Payment> out = ToSessionPayments(r);
  const base::Time after = base::Time::Now();
  ASSERT_EQ(out.size(), 2u);
  const domain::session::Payment& p = out[0];
  EXPECT_TRUE(p.session.empty());
  EXPECT_EQ(p.type, domain::session::PaymentType::kParknow);
  EXPECT_EQ(p.method, M::kTopupCard);
  EXPECT_TRUE(p.full);
  EXPECT_EQ(p.uin, "P1");
  EXPECT_EQ(p.external_uin, "E1");
  EXPECT_EQ(p.card, "4111");
  EXPECT_EQ(p.rrn, "R1");
  EXPECT_EQ(p.auth_code, "A1");
  EXPECT_EQ(p.amount, 300u);
  EXPECT_EQ(p.date, full.date_time);
  EXPECT_FALSE(p.date_receiving.Before(before));
  EXPECT_FALSE(p.date_receiving.After(after));
  EXPECT_EQ(p.device, 0);
  // The terminal of the request replaces the one named in the payment.
  EXPECT_EQ(p.terminal, "T-req");
  EXPECT_TRUE(p.terminal_session.empty());
  EXPECT_FALSE(out[1].full);
  // The lower-case text matches no known payment type and reaches cash through the fallback.
  EXPECT_EQ(out[1].method, M::kCash);
  EXPECT_EQ(out[1].terminal, "T-req");
}

TEST(ConvertTest, RequestAdditionsBecomeDomainAdditions) {
  ParkInfoPayRequest r;
  r.term_id = "T-req";
  Addition a;
  a.uin = "A1";
  a.type = AdditionType::kLostCard;
  a.name = "lost";
  a.reason = "card lost at exit";
  a.terminal_id = "T-own";
  a.amount = -20;
  a.date_time = base::Time::Date(2024, 3, 1, 7, 0, 0, 0, 0);
  a.optional = true;
  // The second, blank addition shows that the request's terminal is applied to each entry, even
  // one that brings no data.
  r.additions = {a, Addition{}};
  std::vector<domain::session::Addition> out = ToSessionAdditions(r);
  ASSERT_EQ(out.size(), 2u);
  const domain::session::Addition& d = out[0];
  EXPECT_EQ(d.uin, "A1");
  EXPECT_EQ(d.type, AdditionType::kLostCard);
  EXPECT_EQ(d.name, "lost");
  // The message's reason is stored as the domain description; the way back does not restore it.
  EXPECT_EQ(d.description, "card lost at exit");
  EXPECT_EQ(d.terminal, "T-req");
  EXPECT_EQ(d.amount, -20);
  EXPECT_FALSE(d.full);
  EXPECT_TRUE(d.expired_at.IsZero());
  EXPECT_EQ(d.date, a.date_time);
  EXPECT_FALSE(d.date_receiving.IsZero());
  EXPECT_TRUE(d.optional);
  EXPECT_TRUE(d.session.empty());
  EXPECT_TRUE(d.terminal_session.empty());
  EXPECT_TRUE(d.service_data.empty());
  EXPECT_EQ(out[1].terminal, "T-req");
}

TEST(ConvertTest, DomainRecordsForTheAnswer) {
  domain::session::Payment p;
  p.uin = "P1";
  p.external_uin = "E1";
  p.rrn = "R1";
  p.auth_code = "A1";
  p.terminal = "T1";
  p.card = "4111";
  p.date = base::Time::Date(2024, 3, 1, 7, 0, 0, 0, 0);
  p.amount = 0;
  p.method = M::kOtherCard;
  p.full = false;
  // Copying first keeps the two records alike except for the full flag and the method.
  domain::session::Payment full = p;
  full.full = true;
  full.method = M::kChangeToAccount;

  std::vector<Payment> out = PaymentsToProto({p, full});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].uin, "P1");
  EXPECT_EQ(out[0].external_uin, "E1");
  EXPECT_EQ(out[0].rrn, "R1");
  EXPECT_EQ(out[0].auth_code, "A1");
  EXPECT_EQ(out[0].terminal, "T1");
  EXPECT_EQ(out[0].card, "4111");
  EXPECT_EQ(out[0].date_time, p.date);
  EXPECT_EQ(out[0].amount, 0u);
  // A partial payment gets an empty type, not a word for partial, and a full one gets lower-case
  // "full".
  EXPECT_EQ(out[0].type, "");
  EXPECT_EQ(out[0].payment_type, "Parking_PayCard");
  EXPECT_EQ(out[1].type, "full");
  EXPECT_EQ(out[1].payment_type, "ChangeToAccount");

  // Not full: no Type element; Amount present although 0.
  ParkingCheckResponse r;
  // Only the partial payment goes in, and no additions yet, because an addition writes a Type
  // element of its own and would spoil the search.
  r.payments = {out[0]};
  const std::string doc = Encode(r, false);
  EXPECT_EQ(doc.find("<Type>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<Amount>0</Amount>"), std::string::npos) << doc;

  domain::session::Addition a;
  a.uin = "A1";
  a.type = AdditionType::kAbonementChange;
  a.name = "n";
  // The description stays out of the answer: reason comes back empty, yet Encode still writes the
  // empty Reason element.
  a.description = "must not be repeated";
  a.terminal = "T1";
  a.amount = 70;
  a.date = p.date;
  a.optional = true;
  std::vector<Addition> adds = AdditionsToProto({a});
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].uin, "A1");
  EXPECT_EQ(adds[0].type, AdditionType::kAbonementChange);
  EXPECT_EQ(adds[0].name, "n");
  EXPECT_EQ(adds[0].reason, "");
  EXPECT_EQ(adds[0].terminal_id, "T1");
  EXPECT_EQ(adds[0].amount, 70);
  EXPECT_EQ(adds[0].date_time, p.date);
  EXPECT_TRUE(adds[0].optional);
  r.payments.clear();
  r.additions = adds;
  EXPECT_NE(Encode(r, false).find("<Reason></Reason>"), std::string::npos);
}

}  // namespace
}  // namespace tolldesk::api::controller::partner_xml
