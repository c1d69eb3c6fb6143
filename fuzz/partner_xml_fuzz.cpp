// Partner XML requests: every input is decoded as a ParkingCheck and as a ParkInfoPay document.
//
// An accepted document holds only characters XML carries, so its answers must read back
// exactly; its payments and additions go through the domain records into the outbox form and
// back unchanged. A syntax error names a line of the document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml_reader.h"
#include "check.h"
#include "partner_checks.h"

namespace {

namespace partner_xml = tolldesk::api::controller::partner_xml;

void CheckSyntaxLine(std::string_view doc, const base::Error& err, int line) {
  if (!base::Is(err, base::ErrXmlSyntax)) return;
  const int lines = 1 + static_cast<int>(std::count(doc.begin(), doc.end(), '\n'));
  FUZZ_CHECK(line >= 1 && line <= lines, err.text() + " (line " + std::to_string(line) + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc = fuzz::Bytes(data, size);

  partner_xml::ParkingCheckRequest check;
  int line = 0;
  if (base::Error err = partner_xml::Decode(doc, check, &line); err) {
    CheckSyntaxLine(doc, err, line);
  } else {
    FUZZ_CHECK(fuzz::partner::XmlSafe(check), std::string(doc));
    fuzz::partner::CheckCheckAnswer(check, /*exact=*/true);
  }

  partner_xml::ParkInfoPayRequest pay;
  line = 0;
  if (base::Error err = partner_xml::Decode(doc, pay, &line); err) {
    CheckSyntaxLine(doc, err, line);
    return 0;
  }
  FUZZ_CHECK(fuzz::partner::XmlSafe(pay), std::string(doc));
  fuzz::partner::CheckPayAnswers(pay, /*exact=*/true);
  std::vector<tolldesk::domain::session::Payment> payments;
  std::vector<tolldesk::domain::session::Addition> additions;
  fuzz::partner::CheckConversion(pay, payments, additions);
  fuzz::partner::CheckOutbox(pay.session_id, payments, additions);
  return 0;
}
