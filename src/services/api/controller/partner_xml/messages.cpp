/*
 * Turns partner XML into request records and answer records into XML. Reading is driven by tables
 * that pair an element or attribute name with a small reader function: DecodeRequest parses the
 * document, then walks the root's attributes and children and calls the reader found for each
 * name. Payment and addition lists go through the same walk one level down, with tables of their
 * own. The first reader that fails stops the walk, and its error is wrapped with the element names
 * on the way out. Writing is plain sequential code, where the order of the calls is the order of
 * the elements.
 */
#include "services/api/controller/partner_xml/messages.h"

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/numbers.h"
#include "base/xml_reader.h"
#include "services/api/controller/partner_xml/values.h"
#include "services/api/controller/partner_xml/xml_writer.h"

namespace tolldesk::api::controller::partner_xml {

namespace {

using domain::session::AdditionType;

// Request documents as partners may send them.
constexpr base::XmlLimits kLimits = {
    .max_bytes = kMaxDocumentBytes,
    .shape = {.max_depth = kMaxDepth, .max_nodes = kMaxNodes},
};

// One row of an element table. The reader is a plain function pointer, so the tables can be
// compile-time constants and rows for text, numbers and nested lists share one shape.
template <typename R>
struct ElementField {
  std::string_view name;
  base::Error (*read)(pugi::xml_node node, R& out);
};

template <typename R>
struct AttributeField {
  std::string_view name;
  base::Error (*read)(std::string_view value, R& out);
};

// The field of `fields` called `name`; null when there is none. Lengths and first letters are
// compared before whole names: most names of a table differ in one of them.
template <typename Field>
const Field* FindField(std::span<const Field> fields, std::string_view name) {
  for (const Field& field : fields) {
    // The emptiness test guards name[0], so an empty name matches nothing. Looking up "ParkingId"
    // passes the length and first-letter tests against "PartnerId" and is turned down by the full
    // comparison.
    if (field.name.size() == name.size() && !name.empty() && field.name[0] == name[0] &&
        field.name == name) {
      return &field;
    }
  }
  return nullptr;
}

// The target field is a template argument, so each field gets its own function with the signature
// the table expects. The text may refer to `joined`, which therefore has to live until the value
// has been copied into the record.
template <typename R, auto Member>
base::Error SetText(pugi::xml_node node, R& out) {
  std::string joined;
  // A new string moved in costs less than assigning the view over the old value.
  out.*Member = std::string(base::XmlText(node, &joined));
  return {};
}

// On a failed parse the field keeps its former value and the error goes up to ReadElements, which
// adds the element's name.
template <typename R, auto Member>
base::Error SetInt(pugi::xml_node node, R& out) {
  std::string joined;
  base::Result<int64_t> v = base::ParseInt(base::XmlText(node, &joined), 64, base::kXmlNumber);
  if (!v) return v.error();
  out.*Member = *v;
  return {};
}

// Parsing with a 32-bit limit is what makes the narrowing cast lossless: 4294967295 fits, while
// 4294967296 is an error and does not wrap to 0.
template <typename R, auto Member>
base::Error SetUint32(pugi::xml_node node, R& out) {
  std::string joined;
  base::Result<uint64_t> v = base::ParseUint(base::XmlText(node, &joined), 32, base::kXmlNumber);
  if (!v) return v.error();
  out.*Member = static_cast<uint32_t>(*v);
  return {};
}

template <typename R, auto Member>
base::Error SetBool(pugi::xml_node node, R& out) {
  std::string joined;
  base::Result<bool> v = ParseBool(base::XmlText(node, &joined));
  if (!v) return v.error();
  out.*Member = *v;
  return {};
}

template <typename R, auto Member>
base::Error SetTime(pugi::xml_node node, R& out) {
  std::string joined;
  base::Result<base::Time> v = ParseTime(base::XmlText(node, &joined));
  if (!v) return v.error();
  out.*Member = *v;
  return {};
}

// Attribute values arrive as one piece of text, so these readers need no scratch string. The value
// is copied because the parsed tree is gone once decoding returns.
template <typename R, auto Member>
base::Error SetAttrText(std::string_view value, R& out) {
  out.*Member = std::string(value);
  return {};
}

template <typename R, auto Member>
base::Error SetAttrInt(std::string_view value, R& out) {
  base::Result<int64_t> v = base::ParseInt(value, 64, base::kXmlNumber);
  if (!v) return v.error();
  out.*Member = *v;
  return {};
}

// A later element of the same name overrides an earlier one; list items accumulate.
template <typename R>
base::Error ReadElements(pugi::xml_node parent, R& out, std::span<const ElementField<R>> fields) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    // Text and comments between elements are nodes too and are passed over here.
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    const ElementField<R>* field = FindField(fields, name);
    if (!field) continue;
    // Wrapping happens at each level, so a bad amount is reported through its whole path: "read
    // element Payments error" around "read element Payment error" around "read element Amount
    // error", then the parser's own error.
    if (base::Error err = field->read(child, out); err) {
      return base::Error::Wrap(fmt::format("read element {} error", name), err);
    }
  }
  return {};
}

// Works like ReadElements for the attributes of a single node: names missing from the table are
// skipped, and the first value that does not read ends the walk.
template <typename R>
base::Error ReadAttributes(pugi::xml_node node, R& out, std::span<const AttributeField<R>> fields) {
  for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
    std::string_view name = attr.name();
    const AttributeField<R>* field = FindField(fields, name);
    if (!field) continue;
    if (base::Error err = field->read(attr.value(), out); err) {
      return base::Error::Wrap(fmt::format("read attribute {} error", name), err);
    }
  }
  return {};
}

// Has its own reader because the number must be cast to the enumeration. It is not compared with
// the known types here, so code that uses the record has to cope with a value outside them.
base::Error SetAdditionType(pugi::xml_node node, Addition& out) {
  std::string joined;
  base::Result<int64_t> v = base::ParseInt(base::XmlText(node, &joined), 64, base::kXmlNumber);
  if (!v) return v.error();
  out.type = static_cast<AdditionType>(*v);
  return {};
}

// Names match exactly, letter case included: "Uin" is read and "UIN" is ignored. Row order has no
// effect on the result. Amount is unsigned, so a negative payment fails the document.
constexpr ElementField<Payment> kPaymentFields[] = {
    {"Uin", &SetText<Payment, &Payment::uin>},
    {"ExternalUin", &SetText<Payment, &Payment::external_uin>},
    {"RRN", &SetText<Payment, &Payment::rrn>},
    {"AuthCode", &SetText<Payment, &Payment::auth_code>},
    {"TerminalID", &SetText<Payment, &Payment::terminal>},
    {"CardNum", &SetText<Payment, &Payment::card>},
    {"DateTime", &SetTime<Payment, &Payment::date_time>},
    {"Amount", &SetUint32<Payment, &Payment::amount>},
    {"Type", &SetText<Payment, &Payment::type>},
    {"PaymentType", &SetText<Payment, &Payment::payment_type>},
};

// Amount is signed here, unlike in a payment, so a negative addition such as -500 is accepted and
// kept.
constexpr ElementField<Addition> kAdditionFields[] = {
    {"Uin", &SetText<Addition, &Addition::uin>},
    {"Type", &SetAdditionType},
    {"Name", &SetText<Addition, &Addition::name>},
    {"Reason", &SetText<Addition, &Addition::reason>},
    {"TerminalID", &SetText<Addition, &Addition::terminal_id>},
    {"Amount", &SetInt<Addition, &Addition::amount>},
    {"DateTime", &SetTime<Addition, &Addition::date_time>},
    {"Optional", &SetBool<Addition, &Addition::optional>},
};

// "Wrapper>Item": every Item element inside the wrapper is appended to the list.
template <typename R, typename Item, auto Member>
base::Error AppendItems(pugi::xml_node wrapper, R& out, std::string_view item_name,
                        std::span<const ElementField<Item>> fields) {
  for (pugi::xml_node child = wrapper.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || item_name != child.name()) continue;
    // A fresh item for each element keeps values of one payment from leaking into the next when
    // that one leaves a field out. It joins the list after all its fields have read. A second
    // wrapper adds to the same list: two items in one and one in another give three.
    Item item;
    if (base::Error err = ReadElements(child, item, fields); err) {
      return base::Error::Wrap(fmt::format("read element {} error", item_name), err);
    }
    (out.*Member).push_back(std::move(item));
  }
  return {};
}

// Binds the list member, the item name and the item table together, which leaves a function with
// the signature a table row needs.
template <typename R>
base::Error SetPayments(pugi::xml_node node, R& out) {
  return AppendItems<R, Payment, &R::payments>(node, out, "Payment", kPaymentFields);
}

template <typename R>
base::Error SetAdditions(pugi::xml_node node, R& out) {
  return AppendItems<R, Addition, &R::additions>(node, out, "Addition", kAdditionFields);
}

// Both requests carry the same attributes.
template <typename R>
constexpr AttributeField<R> kRequestAttributes[] = {
    {"Operation", &SetAttrText<R, &R::operation>},
    {"RecordVersion", &SetAttrInt<R, &R::record_version>},
    {"NumRequest", &SetAttrInt<R, &R::num_request>},
};

using Check = ParkingCheckRequest;
// There is no row for payments or additions, so such elements in a ParkingCheck are ignored
// without their content being read.
constexpr ElementField<Check> kCheckFields[] = {
    {"PartnerId", &SetText<Check, &Check::partner_id>},
    {"ParkingId", &SetText<Check, &Check::parking_id>},
    {"PlaceOwnerId", &SetInt<Check, &Check::place_owner_id>},
    {"CardId", &SetText<Check, &Check::card_id>},
    {"CardUid", &SetText<Check, &Check::card_uid>},
    {"SessionId", &SetText<Check, &Check::session_id>},
    {"CarNo", &SetText<Check, &Check::car_no>},
    {"TermId", &SetText<Check, &Check::term_id>},
};

using Pay = ParkInfoPayRequest;
// StartTime, StopTime and AnticipatedStopTime are kept as text, so a malformed one passes decoding
// and is left to later code. RequestTime is parsed, and a malformed one fails the whole document.
constexpr ElementField<Pay> kPayFields[] = {
    {"PartnerId", &SetText<Pay, &Pay::partner_id>},
    {"ParkingId", &SetText<Pay, &Pay::parking_id>},
    {"PlaceId", &SetInt<Pay, &Pay::place_id>},
    {"PlaceOwnerId", &SetInt<Pay, &Pay::place_owner_id>},
    {"PlaceExternalId", &SetText<Pay, &Pay::place_external_id>},
    {"TermId", &SetText<Pay, &Pay::term_id>},
    {"CardId", &SetText<Pay, &Pay::card_id>},
    {"CardUid", &SetText<Pay, &Pay::card_uid>},
    {"SessionId", &SetText<Pay, &Pay::session_id>},
    {"ExternalParkSessionId", &SetText<Pay, &Pay::external_session_id>},
    {"StartTime", &SetText<Pay, &Pay::start_time>},
    {"StopTime", &SetText<Pay, &Pay::stop_time>},
    {"AnticipatedStopTime", &SetText<Pay, &Pay::anticipated_stop_time>},
    {"Status", &SetText<Pay, &Pay::status>},
    {"CarNo", &SetText<Pay, &Pay::car_no>},
    {"RequestTime", &SetTime<Pay, &Pay::request_time>},
    {"Payments", &SetPayments<Pay>},
    {"Additionals", &SetAdditions<Pay>},
};

// `doc` owns the tree that `root` and all nodes below it point into, so the readers must copy what
// they keep. Attributes are read before elements; a document with a fault in both reports the
// attribute. `out` is filled as the walk goes, which is why it may be half written after an error.
template <typename R>
base::Error DecodeRequest(std::string_view document, R& out, int* syntax_line,
                          std::span<const AttributeField<R>> attributes,
                          std::span<const ElementField<R>> elements) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (base::Error err = base::ParseXml(document, "Request", kLimits, doc, &root, syntax_line);
      err) {
    return err;
  }
  if (base::Error err = ReadAttributes(root, out, attributes); err) return err;
  return ReadElements(root, out, elements);
}

// Leaves the element out altogether, where a direct Element call would write it even for empty
// text.
void WriteIfNotEmpty(XmlWriter& w, std::string_view name, std::string_view text) {
  if (!text.empty()) w.Element(name, text);
}

// An empty list writes no wrapper either. Within a payment, Type and PaymentType are dropped when
// empty, while the other elements are written in any case, so a reader of the answer can count on
// finding them.
void WritePayments(XmlWriter& w, const std::vector<Payment>& payments) {
  if (payments.empty()) return;
  w.Start("Payments");
  for (const Payment& p : payments) {
    w.Start("Payment")
        .Element("Uin", p.uin)
        .Element("ExternalUin", p.external_uin)
        .Element("RRN", p.rrn)
        .Element("AuthCode", p.auth_code)
        .Element("TerminalID", p.terminal)
        .Element("CardNum", p.card)
        .TimeElement("DateTime", p.date_time)
        .Element("Amount", fmt::format_int(p.amount).c_str());
    WriteIfNotEmpty(w, "Type", p.type);
    WriteIfNotEmpty(w, "PaymentType", p.payment_type);
    w.End();
  }
  w.End();
}

// Type goes out as its number, the form SetAdditionType reads. The pointers from format_int stay
// valid because the temporaries live until the end of the whole chained statement; storing one in
// a variable for later use would leave it dangling.
void WriteAdditions(XmlWriter& w, const std::vector<Addition>& additions) {
  if (additions.empty()) return;
  w.Start("Additionals");
  for (const Addition& a : additions) {
    w.Start("Addition")
        .Element("Uin", a.uin)
        .Element("Type", fmt::format_int(static_cast<int64_t>(a.type)).c_str())
        .Element("Name", a.name)
        .Element("Reason", a.reason)
        .Element("TerminalID", a.terminal_id)
        .Element("Amount", fmt::format_int(a.amount).c_str())
        .TimeElement("DateTime", a.date_time)
        .Element("Optional", a.optional ? "true" : "false")
        .End();
  }
  w.End();
}

}  // namespace

// The Operation attribute is stored but not compared with the expected name here, so the caller
// picks the record type by choosing the overload.
base::Error Decode(std::string_view document, ParkingCheckRequest& out, int* syntax_line) {
  return DecodeRequest<Check>(document, out, syntax_line, kRequestAttributes<Check>, kCheckFields);
}

base::Error Decode(std::string_view document, ParkInfoPayRequest& out, int* syntax_line) {
  return DecodeRequest<Pay>(document, out, syntax_line, kRequestAttributes<Pay>, kPayFields);
}

// Attributes belong to the start tag and so come before the first child element. After that,
// moving a line moves the element in the partner's document.
std::string Encode(const ParkingCheckResponse& r, bool pretty) {
  XmlWriter w(pretty);
  w.Start("Response")
      .Attribute("Operation", r.operation)
      .Attribute("RecordVersion", fmt::format_int(r.record_version).c_str())
      .Attribute("ResultCode", fmt::format_int(r.result_code).c_str());
  WriteIfNotEmpty(w, "PartnerId", r.partner_id);
  w.Element("CardId", r.card_id);
  WriteIfNotEmpty(w, "CardUid", r.card_uid);
  WriteIfNotEmpty(w, "SessionId", r.session_id);
  WriteIfNotEmpty(w, "ExternalParkSessionId", r.external_session_id);
  WriteIfNotEmpty(w, "StartTime", r.start_time);
  WriteIfNotEmpty(w, "AnticipatedStopTime", r.anticipated_stop_time);
  // The sums are written even when zero, so a cost of 0 appears as "0" and is not mistaken for a
  // missing one.
  w.Element("Cost", fmt::format_int(r.cost).c_str());
  w.Element("AmountSum", fmt::format_int(r.amount_sum).c_str());
  w.Element("TotalCharge", fmt::format_int(r.total_charge).c_str());
  WriteIfNotEmpty(w, "TotalChargeText", r.total_charge_text);
  WritePayments(w, r.payments);
  WriteAdditions(w, r.additions);
  // These two flags follow the opposite rule: 0 is expressed by leaving the element out, and any
  // other value is written as it is.
  if (r.can_extend != 0) w.Element("CanExtend", fmt::format_int(r.can_extend).c_str());
  if (r.can_stop != 0) w.Element("CanStop", fmt::format_int(r.can_stop).c_str());
  WriteIfNotEmpty(w, "Status", r.status);
  WriteIfNotEmpty(w, "ErrorCode", r.error_code);
  WriteIfNotEmpty(w, "ErrorInfo", r.error_info);
  w.TimeElement("RequestTime", r.request_time);
  w.TimeElement("AnswerTime", r.answer_time);
  // Closes "Response"; each Start needs its End before the text is taken from the writer.
  w.End();
  return w.Take();
}

std::string Encode(const ParkInfoPayResponse& r, bool pretty) {
  XmlWriter w(pretty);
  w.Start("Response")
      .Attribute("Operation", r.operation)
      .Attribute("RecordVersion", fmt::format_int(r.record_version).c_str())
      .Attribute("ResultCode", fmt::format_int(r.result_code).c_str());
  WriteIfNotEmpty(w, "PartnerId", r.partner_id);
  WriteIfNotEmpty(w, "Status", r.status);
  // Here the stop time is a real time and is written without a test, while the ParkingCheck answer
  // carries it as text and omits it when empty.
  w.TimeElement("AnticipatedStopTime", r.anticipated_stop_time);
  WriteIfNotEmpty(w, "ErrorCode", r.error_code);
  WriteIfNotEmpty(w, "ErrorInfo", r.error_info);
  w.TimeElement("AnswerTime", r.answer_time);
  w.End();
  return w.Take();
}

}  // namespace tolldesk::api::controller::partner_xml
