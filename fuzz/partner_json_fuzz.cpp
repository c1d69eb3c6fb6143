// Partner JSON requests: every input is decoded as a ParkingCheck and as a ParkInfoPay body.
//
// The answers made from an accepted request must be readable XML, and must carry its texts
// unchanged when they hold only characters XML can carry (the writer replaces the others); its
// payments and additions go through the domain records into the outbox form and back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "partner_checks.h"
#include "services/api/controller/partner_xml/json.h"

namespace partner_xml = tolldesk::api::controller::partner_xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc = fuzz::Bytes(data, size);

  partner_xml::ParkingCheckRequest check;
  if (!partner_xml::DecodeJson(doc, check)) {
    fuzz::partner::CheckCheckAnswer(check, fuzz::partner::XmlSafe(check));
  }

  partner_xml::ParkInfoPayRequest pay;
  if (partner_xml::DecodeJson(doc, pay)) return 0;
  fuzz::partner::CheckPayAnswers(pay, fuzz::partner::XmlSafe(pay));
  std::vector<tolldesk::domain::session::Payment> payments;
  std::vector<tolldesk::domain::session::Addition> additions;
  fuzz::partner::CheckConversion(pay, payments, additions);
  fuzz::partner::CheckOutbox(pay.session_id, payments, additions);
  return 0;
}
