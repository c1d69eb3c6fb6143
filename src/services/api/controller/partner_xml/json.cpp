/*
 * Turns a JSON request into the same records the XML reader fills, so what follows need not know
 * which form a partner sent. The size limit is checked first, then the reader walks the root
 * object and a callback picks the record field by key, one key at a time. Nested payments and
 * additions go through their own readers, and time fields through ReadTime. The record is filled
 * in place as keys are met, so after an error it may be partly written.
 */
#include "services/api/controller/partner_xml/json.h"

#include <fmt/format.h>

#include "json/read.h"
#include "services/api/controller/partner_xml/values.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

using json::JsonValue;

// Null returns before anything is parsed, so `out` keeps what it had. Otherwise `out` is assigned
// last, after both the text and the time have read, and a failing value leaves it unchanged too.
base::Error ReadTime(const JsonValue& value, base::Time& out) {
  if (value.IsNull()) return {};
  std::string text;
  if (base::Error err = value.Read(text); err) return err;
  base::Result<base::Time> t = ParseTime(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

// Reads one item of the Payments list. The keys are not all the XML names: Terminal and Card here
// are TerminalID and CardNum there, so a renamed field has to be followed up in both readers.
base::Error ReadPayment(const JsonValue& value, Payment& p) {
  return value.ReadObject("Payment", [&](const JsonValue& f) -> base::Error {
    if (f.KeyIs("UIN")) return f.Read(p.uin);
    if (f.KeyIs("ExternalUIN")) return f.Read(p.external_uin);
    if (f.KeyIs("RRN")) return f.Read(p.rrn);
    if (f.KeyIs("AuthCode")) return f.Read(p.auth_code);
    if (f.KeyIs("Terminal")) return f.Read(p.terminal);
    if (f.KeyIs("Card")) return f.Read(p.card);
    if (f.KeyIs("DateTime")) return ReadTime(f, p.date_time);
    if (f.KeyIs("Amount")) return f.Read(p.amount);
    if (f.KeyIs("Type")) return f.Read(p.type);
    if (f.KeyIs("PaymentType")) return f.Read(p.payment_type);
    return {};
  });
}

// Unlike a payment, an addition has its terminal under TerminalID, the same name as in XML.
base::Error ReadAddition(const JsonValue& value, Addition& a) {
  return value.ReadObject("Addition", [&](const JsonValue& f) -> base::Error {
    if (f.KeyIs("UIN")) return f.Read(a.uin);
    if (f.KeyIs("Type")) return f.Read(a.type);
    if (f.KeyIs("Name")) return f.Read(a.name);
    if (f.KeyIs("Reason")) return f.Read(a.reason);
    if (f.KeyIs("TerminalID")) return f.Read(a.terminal_id);
    if (f.KeyIs("Amount")) return f.Read(a.amount);
    if (f.KeyIs("DateTime")) return ReadTime(f, a.date_time);
    if (f.KeyIs("Optional")) return f.Read(a.optional);
    return {};
  });
}

// The limit itself is accepted: 1048576 bytes pass and 1048577 are refused. It runs before the
// parser so that an oversized document costs no parsing.
base::Error CheckSize(std::string_view document) {
  if (document.size() <= kMaxDocumentBytes) return {};
  return base::Error::New(fmt::format("json: document of {} bytes exceeds the limit of {} bytes",
                                      document.size(), kMaxDocumentBytes));
}

}  // namespace

base::Error DecodeJson(std::string_view document, ParkingCheckRequest& r) {
  if (base::Error err = CheckSize(document); err) return err;
  // The json:: qualifier matters, as the functions of this namespace have the same name as the
  // general reader they call.
  return json::DecodeJson(document, [&](const JsonValue& root) {
    return root.ReadObject("ParkingCheckRequest", [&](const JsonValue& f) -> base::Error {
      if (f.KeyIs("Operation")) return f.Read(r.operation);
      if (f.KeyIs("RecordVersion")) return f.Read(r.record_version);
      if (f.KeyIs("NumRequest")) return f.Read(r.num_request);
      if (f.KeyIs("PartnerID")) return f.Read(r.partner_id);
      if (f.KeyIs("ParkingID")) return f.Read(r.parking_id);
      if (f.KeyIs("PlaceOwnerID")) return f.Read(r.place_owner_id);
      if (f.KeyIs("CardID")) return f.Read(r.card_id);
      if (f.KeyIs("CardUID")) return f.Read(r.card_uid);
      if (f.KeyIs("SessionID")) return f.Read(r.session_id);
      if (f.KeyIs("CarNo")) return f.Read(r.car_no);
      if (f.KeyIs("TermID")) return f.Read(r.term_id);
      return {};
    });
  });
}

base::Error DecodeJson(std::string_view document, ParkInfoPayRequest& r) {
  if (base::Error err = CheckSize(document); err) return err;
  return json::DecodeJson(document, [&](const JsonValue& root) {
    return root.ReadObject("ParkInfoPayRequest", [&](const JsonValue& f) -> base::Error {
      if (f.KeyIs("Operation")) return f.Read(r.operation);
      if (f.KeyIs("RecordVersion")) return f.Read(r.record_version);
      if (f.KeyIs("NumRequest")) return f.Read(r.num_request);
      if (f.KeyIs("PartnerID")) return f.Read(r.partner_id);
      if (f.KeyIs("ParkingID")) return f.Read(r.parking_id);
      if (f.KeyIs("PlaceID")) return f.Read(r.place_id);
      if (f.KeyIs("PlaceOwnerID")) return f.Read(r.place_owner_id);
      if (f.KeyIs("PlaceExternalID")) return f.Read(r.place_external_id);
      if (f.KeyIs("TermID")) return f.Read(r.term_id);
      if (f.KeyIs("CardID")) return f.Read(r.card_id);
      if (f.KeyIs("CardUID")) return f.Read(r.card_uid);
      if (f.KeyIs("SessionID")) return f.Read(r.session_id);
      if (f.KeyIs("ExternalSessionID")) return f.Read(r.external_session_id);
      // The three session times stay texts and are not parsed here, so a malformed one does not
      // fail the document, while a malformed RequestTime does.
      if (f.KeyIs("StartTime")) return f.Read(r.start_time);
      if (f.KeyIs("StopTime")) return f.Read(r.stop_time);
      if (f.KeyIs("AnticipatedStopTime")) return f.Read(r.anticipated_stop_time);
      if (f.KeyIs("Status")) return f.Read(r.status);
      if (f.KeyIs("CarNo")) return f.Read(r.car_no);
      if (f.KeyIs("RequestTime")) return ReadTime(f, r.request_time);
      // ReadList gets the item reader and the vector to fill; the JSON key for additions is
      // Additions, whereas the XML wrapper is called Additionals.
      if (f.KeyIs("Payments")) return f.ReadList(r.payments, ReadPayment);
      if (f.KeyIs("Additions")) return f.ReadList(r.additions, ReadAddition);
      return {};
    });
  });
}

}  // namespace tolldesk::api::controller::partner_xml
