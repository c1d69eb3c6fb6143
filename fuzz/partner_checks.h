// What must hold for every partner request the decoders accept, whichever form (XML or JSON)
// it came in: the answers that carry its values read back as those values, and its payments and
// additions survive the conversion to domain records and the outbox form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "check.h"
#include "domain/publicator/publicator.h"
#include "domain/session/session.h"
#include "services/api/controller/partner_xml/convert.h"
#include "services/api/controller/partner_xml/messages.h"
#include "services/publicator/repository/encoded_record.h"

namespace fuzz::partner {

namespace partner_xml = tolldesk::api::controller::partner_xml;
namespace ds = tolldesk::domain::session;
namespace dp = tolldesk::domain::publicator;
namespace dr = tolldesk::publicator::repository;

// True when every text is one the answer writer keeps as it is (fuzz::XmlSafe).
inline bool XmlSafe(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts) {
    if (!fuzz::XmlSafe(t)) return false;
  }
  return true;
}

inline bool XmlSafe(const partner_xml::ParkingCheckRequest& r) {
  return XmlSafe({r.operation, r.partner_id, r.parking_id, r.card_id, r.card_uid, r.session_id,
                  r.car_no, r.term_id});
}

inline bool XmlSafe(const partner_xml::ParkInfoPayRequest& r) {
  if (!XmlSafe({r.operation, r.partner_id, r.parking_id, r.place_external_id, r.term_id, r.card_id,
                r.card_uid, r.session_id, r.external_session_id, r.start_time, r.stop_time,
                r.anticipated_stop_time, r.status, r.car_no})) {
    return false;
  }
  for (const partner_xml::Payment& p : r.payments) {
    if (!XmlSafe({p.uin, p.external_uin, p.rrn, p.auth_code, p.terminal, p.card, p.type,
                  p.payment_type})) {
      return false;
    }
  }
  for (const partner_xml::Addition& a : r.additions) {
    if (!XmlSafe({a.uin, a.name, a.reason, a.terminal_id})) return false;
  }
  return true;
}

inline bool TimesWritable(const partner_xml::ParkInfoPayRequest& r) {
  for (const partner_xml::Payment& p : r.payments) {
    if (!fuzz::Rfc3339Writable(p.date_time)) return false;
  }
  for (const partner_xml::Addition& a : r.additions) {
    if (!fuzz::Rfc3339Writable(a.date_time)) return false;
  }
  return true;
}

// An answer document with its root renamed to "Request": answers and requests share their
// element names, so the request decoder reads the answer's values back.
inline std::string AsRequest(const std::string& answer) {
  constexpr std::string_view kOpen = "<Response";
  constexpr std::string_view kClose = "</Response>";
  FUZZ_CHECK(answer.starts_with(kOpen) && answer.ends_with(kClose), answer);
  return "<Request" + answer.substr(kOpen.size(), answer.size() - kOpen.size() - kClose.size()) +
         "</Request>";
}

// The answer encoded (compact or indented) into `doc` and read back by the request decoder,
// which must take it.
template <typename Request, typename Answer>
Request ReadBack(const Answer& answer, bool pretty, std::string& doc) {
  doc = AsRequest(partner_xml::Encode(answer, pretty));
  Request back;
  base::Error err = partner_xml::Decode(doc, back);
  FUZZ_CHECK(!err, err.text() + "\n" + doc);
  return back;
}

// The ParkingCheck answer for the request's card: the identifiers it repeats read back as
// sent, compact and indented. `exact`: the texts hold only characters XML carries, so they
// must come back unchanged; otherwise the answer only has to be a readable document.
inline void CheckCheckAnswer(const partner_xml::ParkingCheckRequest& r, bool exact) {
  partner_xml::ParkingCheckResponse answer;
  answer.operation = r.operation;
  answer.record_version = r.record_version;
  answer.partner_id = r.partner_id;
  answer.card_id = r.card_id;
  answer.card_uid = r.card_uid;
  answer.session_id = r.session_id;
  for (bool pretty : {false, true}) {
    std::string doc;
    const auto back = ReadBack<partner_xml::ParkingCheckRequest>(answer, pretty, doc);
    if (!exact) continue;
    FUZZ_CHECK(back.operation == r.operation && back.record_version == r.record_version &&
                   back.partner_id == r.partner_id && back.card_id == r.card_id &&
                   back.card_uid == r.card_uid && back.session_id == r.session_id,
               doc);
  }
}

// The answers to a ParkInfoPay: a ParkingCheck answer listing the request's payments and
// additions, and the ParkInfoPay answer itself. An answer holding a time RFC 3339 cannot write
// is not held to read back.
inline void CheckPayAnswers(const partner_xml::ParkInfoPayRequest& r, bool exact) {
  if (!TimesWritable(r)) return;
  partner_xml::ParkingCheckResponse check;
  check.operation = r.operation;
  check.record_version = r.record_version;
  check.partner_id = r.partner_id;
  check.card_id = r.card_id;
  check.card_uid = r.card_uid;
  check.session_id = r.session_id;
  check.external_session_id = r.external_session_id;
  check.start_time = r.start_time;
  check.anticipated_stop_time = r.anticipated_stop_time;
  check.status = r.status;
  check.payments = r.payments;
  check.additions = r.additions;
  partner_xml::ParkInfoPayResponse pay;
  pay.operation = r.operation;
  pay.record_version = r.record_version;
  pay.partner_id = r.partner_id;
  pay.status = r.status;
  for (bool pretty : {false, true}) {
    std::string doc;
    auto back = ReadBack<partner_xml::ParkInfoPayRequest>(check, pretty, doc);
    if (exact) {
      FUZZ_CHECK(back.operation == r.operation && back.record_version == r.record_version &&
                     back.partner_id == r.partner_id && back.card_id == r.card_id &&
                     back.card_uid == r.card_uid && back.session_id == r.session_id &&
                     back.external_session_id == r.external_session_id &&
                     back.start_time == r.start_time &&
                     back.anticipated_stop_time == r.anticipated_stop_time &&
                     back.status == r.status,
                 doc);
      FUZZ_CHECK(back.payments == r.payments, doc);
      FUZZ_CHECK(back.additions == r.additions, doc);
    }

    back = ReadBack<partner_xml::ParkInfoPayRequest>(pay, pretty, doc);
    if (exact) {
      FUZZ_CHECK(back.operation == r.operation && back.record_version == r.record_version &&
                     back.partner_id == r.partner_id && back.status == r.status,
                 doc);
    }
  }
}

// The domain payments and additions of the request, and the answer forms made from them again.
inline void CheckConversion(const partner_xml::ParkInfoPayRequest& r,
                            std::vector<ds::Payment>& payments,
                            std::vector<ds::Addition>& additions) {
  payments = partner_xml::ToSessionPayments(r);
  additions = partner_xml::ToSessionAdditions(r);
  FUZZ_CHECK(payments.size() == r.payments.size() && additions.size() == r.additions.size(), "");

  std::vector<partner_xml::Payment> back = partner_xml::PaymentsToProto(payments);
  FUZZ_CHECK(back.size() == r.payments.size(), "");
  for (size_t i = 0; i < back.size(); ++i) {
    const partner_xml::Payment& sent = r.payments[i];
    const partner_xml::Payment& b = back[i];
    const std::string detail = payments[i].String();
    FUZZ_CHECK(payments[i].type == ds::PaymentType::kParknow, detail);
    FUZZ_CHECK(b.uin == sent.uin && b.external_uin == sent.external_uin && b.rrn == sent.rrn &&
                   b.auth_code == sent.auth_code && b.card == sent.card &&
                   b.date_time == sent.date_time && b.amount == sent.amount,
               detail);
    // Each item takes the request's terminal.
    FUZZ_CHECK(b.terminal == r.term_id, detail);
    FUZZ_CHECK((b.type == "full") == base::EqualFold(sent.type, "full"), detail);
    // A listed payment type comes back as sent, any other spelling as cash.
    FUZZ_CHECK(b.payment_type == sent.payment_type || b.payment_type == "Parking_Cash",
               detail + " " + sent.payment_type);
    FUZZ_CHECK(partner_xml::PaymentMethod(b.payment_type) == payments[i].method, detail);
  }

  std::vector<partner_xml::Addition> added = partner_xml::AdditionsToProto(additions);
  FUZZ_CHECK(added.size() == r.additions.size(), "");
  for (size_t i = 0; i < added.size(); ++i) {
    const partner_xml::Addition& sent = r.additions[i];
    const partner_xml::Addition& b = added[i];
    const std::string detail = additions[i].String();
    FUZZ_CHECK(b.uin == sent.uin && b.type == sent.type && b.name == sent.name &&
                   b.amount == sent.amount && b.date_time == sent.date_time &&
                   b.optional == sent.optional && b.terminal_id == r.term_id,
               detail);
  }
}

// The outbox record of the request's payments and additions reads back as itself, and the
// appending encoder writes it byte for byte as the whole-record encoder does.
inline void CheckOutbox(const std::string& session_id, const std::vector<ds::Payment>& payments,
                        const std::vector<ds::Addition>& additions) {
  dp::Data data{session_id, payments, additions};
  const std::string json = dp::ToJson(data);
  dp::Data back;
  base::Error err = dp::FromJson(json, back);
  FUZZ_CHECK(!err, err.text() + "\n" + json);
  FUZZ_CHECK(back == data, json + "\n" + dp::ToJson(back));

  dr::EncodedRecord encoded = dr::Encode(data);
  FUZZ_CHECK(encoded.json == json, encoded.json + "\n" + json);

  // Saved in two reports: the first half of each list, then the rest appended.
  dp::Data first{session_id, {}, {}};
  dp::Data rest{"", {}, {}};
  const size_t pay_split = payments.size() / 2;
  const size_t add_split = additions.size() / 2;
  first.payments.assign(payments.begin(), payments.begin() + static_cast<ptrdiff_t>(pay_split));
  rest.payments.assign(payments.begin() + static_cast<ptrdiff_t>(pay_split), payments.end());
  first.additions.assign(additions.begin(), additions.begin() + static_cast<ptrdiff_t>(add_split));
  rest.additions.assign(additions.begin() + static_cast<ptrdiff_t>(add_split), additions.end());
  dr::EncodedRecord appended = dr::Append(dr::Encode(first), rest);
  FUZZ_CHECK(appended.json == json, appended.json + "\n" + json);
}

}  // namespace fuzz::partner
