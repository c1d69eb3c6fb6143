// The partner requests sent as JSON instead of XML: one object whose keys are the records'
// field names (PartnerID, CardID, Payments, ...; each payment with UIN, Amount, DateTime, ...),
// matched without regard to letter case.
//
// Reading follows the store's JSON rules (unknown keys ignored, a value of the wrong JSON type
// or out of the field's range fails the document). Times are texts read with the same forms as
// the XML `Time`; null leaves a field as it is. Documents over kMaxDocumentBytes are refused.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "services/api/controller/partner_xml/messages.h"

namespace tolldesk::api::controller::partner_xml {

base::Error DecodeJson(std::string_view document, ParkingCheckRequest& out);
base::Error DecodeJson(std::string_view document, ParkInfoPayRequest& out);

}  // namespace tolldesk::api::controller::partner_xml
