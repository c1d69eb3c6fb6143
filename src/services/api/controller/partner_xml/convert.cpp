#include "services/api/controller/partner_xml/convert.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "base/time.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

namespace ds = domain::session;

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

}  // namespace

domain::session::PaymentMethod PaymentMethod(std::string_view payment_type) {
  for (const auto& [text, method] : kPaymentTypes) {
    if (text == payment_type) return method;
  }
  return ds::PaymentMethod::kCash;
}

PaymentType ToPbPaymentType(domain::session::PaymentMethod method) {
  if (method == ds::PaymentMethod::kOtherCard) return "Parking_PayCard";
  for (const auto& [text, known] : kPaymentTypes) {
    if (known == method) return PaymentType(text);
  }
  return "Parking_Cash";
}

std::vector<domain::session::Payment> ToSessionPayments(const ParkInfoPayRequest& request) {
  std::vector<domain::session::Payment> out;
  out.reserve(request.payments.size());
  for (const Payment& p : request.payments) {
    domain::session::Payment payment;
    payment.type = domain::session::PaymentType::kParknow;
    payment.method = PaymentMethod(p.payment_type);
    payment.full = base::EqualFold(p.type, "full");
    payment.uin = p.uin;
    payment.external_uin = p.external_uin;
    payment.card = p.card;
    payment.rrn = p.rrn;
    payment.auth_code = p.auth_code;
    payment.amount = p.amount;
    payment.date = p.date_time;
    payment.date_receiving = base::Time::Now();
    payment.terminal = request.term_id;
    out.push_back(std::move(payment));
  }
  return out;
}

std::vector<domain::session::Addition> ToSessionAdditions(const ParkInfoPayRequest& request) {
  std::vector<domain::session::Addition> out;
  out.reserve(request.additions.size());
  for (const Addition& a : request.additions) {
    domain::session::Addition addition;
    addition.uin = a.uin;
    addition.type = a.type;
    addition.name = a.name;
    addition.description = a.reason;
    addition.terminal = request.term_id;
    addition.amount = a.amount;
    addition.date = a.date_time;
    addition.date_receiving = base::Time::Now();
    addition.optional = a.optional;
    out.push_back(std::move(addition));
  }
  return out;
}

std::vector<Payment> PaymentsToProto(const std::vector<domain::session::Payment>& payments) {
  std::vector<Payment> out;
  out.reserve(payments.size());
  for (const domain::session::Payment& p : payments) {
    Payment payment;
    payment.uin = p.uin;
    payment.external_uin = p.external_uin;
    payment.rrn = p.rrn;
    payment.auth_code = p.auth_code;
    payment.terminal = p.terminal;
    payment.card = p.card;
    payment.date_time = p.date;
    payment.amount = p.amount;
    if (p.full) payment.type = "full";
    payment.payment_type = ToPbPaymentType(p.method);
    out.push_back(std::move(payment));
  }
  return out;
}

std::vector<Addition> AdditionsToProto(const std::vector<domain::session::Addition>& additions) {
  std::vector<Addition> out;
  out.reserve(additions.size());
  for (const domain::session::Addition& a : additions) {
    Addition addition;
    addition.uin = a.uin;
    addition.type = a.type;
    addition.name = a.name;
    // The answer never repeats an addition's description; partners get the element empty.
    addition.terminal_id = a.terminal;
    addition.amount = a.amount;
    addition.date_time = a.date;
    addition.optional = a.optional;
    out.push_back(std::move(addition));
  }
  return out;
}

}  // namespace tolldesk::api::controller::partner_xml
