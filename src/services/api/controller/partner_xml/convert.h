// Conversions between the partner payment and addition elements and the domain records.
//
// Partner-side fields the domain does not keep (an element's own terminal, the payment type's
// spelling) are settled here, once, for every handler: a request's terminal becomes the
// terminal of each of its payments and additions, and reception times are stamped per item as
// it is converted.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <string_view>
#include <vector>

#include "domain/session/session.h"
#include "services/api/controller/partner_xml/messages.h"

namespace tolldesk::api::controller::partner_xml {

// The domain method of a partner payment type; the match is exact, and any unknown spelling
// (an empty one too) is cash.
domain::session::PaymentMethod PaymentMethod(std::string_view payment_type);
// The partner payment type of a domain method; OTHER_CARD is written as a card payment, and
// UNKNOWN or any unlisted code as cash.
PaymentType ToPbPaymentType(domain::session::PaymentMethod method);

// The request's payments as domain payments of type PARKNOW, in request order.
std::vector<domain::session::Payment> ToSessionPayments(const ParkInfoPayRequest& request);
// The request's additions as domain additions, in request order.
std::vector<domain::session::Addition> ToSessionAdditions(const ParkInfoPayRequest& request);
// Domain payments and additions for a ParkingCheck answer, in the same order.
std::vector<Payment> PaymentsToProto(const std::vector<domain::session::Payment>& payments);
std::vector<Addition> AdditionsToProto(const std::vector<domain::session::Addition>& additions);

}  // namespace tolldesk::api::controller::partner_xml
