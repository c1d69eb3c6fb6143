/*
 * Translates payments and additions between the partner records and the session domain, in both
 * directions. The router turns a ParkInfoPay request that passed its checks into session values
 * here, and fills the ParkingCheck answer from a stored session. The list functions share one
 * helper that keeps order and length, and the payment method goes through one table read both
 * ways. Nothing here validates or fails: an unknown type or method falls back to cash.
 */
#include "services/api/controller/partner_xml/convert.h"

#include <array>
#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "base/time.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

namespace ds = domain::session;

// Searched by text for requests and by method for answers, so both columns must stay free of
// duplicates for a value to survive the round trip. The size must match the rows: a spare slot
// would hold an empty text and match an empty payment type.
constexpr std::array<std::pair<std::string_view, ds::PaymentMethod>, 12> kPaymentTypes = {{
    {"Parking_Cash", ds::PaymentMethod::kCash},
    {"Parking_PayCard", ds::PaymentMethod::kCreditCard},
    {"Parking_PayTicket", ds::PaymentMethod::kTicket},
    {"ChangeCash", ds::PaymentMethod::kChangeCash},
    {"ChangeToCard", ds::PaymentMethod::kChangeToCard},
    {"ChangeToAccount", ds::PaymentMethod::kChangeToAccount},
    {"TopUpAccount", ds::PaymentMethod::kTopupAccount},
    {"TopUpCard", ds::PaymentMethod::kTopupCard},
    {"ChangeError", ds::PaymentMethod::kChangeError},
    {"TopUpError", ds::PaymentMethod::kTopupError},
    {"CashChangeError", ds::PaymentMethod::kCashChangeError},
    {"CashIncassing", ds::PaymentMethod::kCashIncassing},
}};

// Each item as `convert` makes it, in order.
template <typename From, typename Convert>
auto ConvertEach(const std::vector<From>& items, Convert convert) {
  std::vector<std::invoke_result_t<Convert&, const From&>> out;
  out.reserve(items.size());
  for (const From& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

// The match is exact, including letter case: "parking_paycard" finds no row and becomes kCash.
domain::session::PaymentMethod PaymentMethod(std::string_view payment_type) {
  for (const auto& [text, method] : kPaymentTypes) {
    if (text == payment_type) return method;
  }
  return ds::PaymentMethod::kCash;
}

PaymentType ToPbPaymentType(domain::session::PaymentMethod method) {
  // kOtherCard has no row, so without this line it would be reported as cash. Read back, its text
  // gives kCreditCard.
  if (method == ds::PaymentMethod::kOtherCard) return "Parking_PayCard";
  for (const auto& [text, known] : kPaymentTypes) {
    if (known == method) return PaymentType(text);
  }
  return "Parking_Cash";
}

std::vector<domain::session::Payment> ToSessionPayments(const ParkInfoPayRequest& request) {
  return ConvertEach(request.payments, [&](const Payment& p) {
    domain::session::Payment payment;
    payment.type = domain::session::PaymentType::kParknow;
    payment.method = PaymentMethod(p.payment_type);
    // "full" in any letter case sets the flag; any other text, empty included, leaves it false.
    payment.full = base::EqualFold(p.type, "full");
    payment.uin = p.uin;
    payment.external_uin = p.external_uin;
    payment.card = p.card;
    payment.rrn = p.rrn;
    payment.auth_code = p.auth_code;
    payment.amount = p.amount;
    payment.date = p.date_time;
    payment.date_receiving = base::Time::Now();
    // The request's TermId is taken for every payment; the terminal inside the payment itself is
    // not carried over.
    payment.terminal = request.term_id;
    return payment;
  });
}

std::vector<domain::session::Addition> ToSessionAdditions(const ParkInfoPayRequest& request) {
  return ConvertEach(request.additions, [&](const Addition& a) {
    domain::session::Addition addition;
    addition.uin = a.uin;
    addition.type = a.type;
    addition.name = a.name;
    addition.description = a.reason;
    addition.terminal = request.term_id;
    addition.amount = a.amount;
    addition.date = a.date_time;
    // Receipt time by this host's clock, read per item, while `date` keeps the partner's own time.
    addition.date_receiving = base::Time::Now();
    addition.optional = a.optional;
    return addition;
  });
}

std::vector<Payment> PaymentsToProto(const std::vector<domain::session::Payment>& payments) {
  return ConvertEach(payments, [](const domain::session::Payment& p) {
    Payment payment;
    payment.uin = p.uin;
    payment.external_uin = p.external_uin;
    payment.rrn = p.rrn;
    payment.auth_code = p.auth_code;
    payment.terminal = p.terminal;
    payment.card = p.card;
    payment.date_time = p.date;
    payment.amount = p.amount;
    // A payment that is not full leaves `type` as constructed, so a partner's other type text is
    // not echoed.
    if (p.full) payment.type = "full";
    payment.payment_type = ToPbPaymentType(p.method);
    return payment;
  });
}

std::vector<Addition> AdditionsToProto(const std::vector<domain::session::Addition>& additions) {
  return ConvertEach(additions, [](const domain::session::Addition& a) {
    Addition addition;
    addition.uin = a.uin;
    addition.type = a.type;
    addition.name = a.name;
    // The answer never repeats an addition's description; partners get the element empty.
    addition.terminal_id = a.terminal;
    addition.amount = a.amount;
    addition.date_time = a.date;
    addition.optional = a.optional;
    return addition;
  });
}

}  // namespace tolldesk::api::controller::partner_xml
