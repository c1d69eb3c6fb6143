/*
 * Builds a request's XML body and route from the options, or wraps a given document unchanged, and
 * lays documents out for display. Both ways of making a Request must set partner_id to what the
 * body carries, because the answer is checked against it: a built request copies it from the
 * options, a given document is parsed for it. That parse only reads; the text sent is the one that
 * came in.
 */
#include "tools/partner/request.h"

#include <array>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace tolldesk::tools::partner {

namespace {

// Compared exactly, upper and lower case included. The list only decides whether Run prints a
// warning; other names are still sent.
constexpr std::array<std::string_view, 12> kPaymentTypes = {
    "Parking_Cash", "Parking_PayCard", "Parking_PayTicket", "ChangeCash",
    "ChangeToCard", "ChangeToAccount", "TopUpAccount",      "TopUpCard",
    "ChangeError",  "TopUpError",      "CashChangeError",   "CashIncassing",
};

std::string Path(Operation op) { return "/" + std::string(Name(op)); }

// An empty text still produces the element. The copy into a std::string supplies the terminating
// null that pugixml needs and a string_view may lack; characters such as & and < are escaped when
// the document is saved.
void Element(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).text().set(std::string(text).c_str());
}

// Optional identifiers are left out when not given, as partners leave them out.
void ElementIfGiven(pugi::xml_node parent, const char* name, std::string_view text) {
  if (!text.empty()) Element(parent, name, text);
}

// The declaration is written by hand so that it names the encoding; format_no_declaration keeps
// pugixml from adding a second one.
std::string Write(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n" +
         out.str();
}

// Gives "" both for text that does not parse and for a document without the element, since pugixml
// lets calls chain through missing nodes.
std::string PartnerIdOf(std::string_view document) {
  pugi::xml_document doc;
  // parse_ws_pcdata_single keeps a text of blanks alone, so an identifier of one space is read as
  // " " and not as "", which is how the answer should repeat it.
  if (!doc.load_buffer(document.data(), document.size(),
                       pugi::parse_default | pugi::parse_ws_pcdata_single)) {
    return "";
  }
  return doc.child("Request").child("PartnerId").text().get();
}

}  // namespace

bool IsKnownPaymentType(std::string_view text) {
  for (std::string_view known : kPaymentTypes) {
    if (known == text) return true;
  }
  return false;
}

Request BuildRequest(const Options& options, int number, const base::Time& now) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Request");
  root.append_attribute("Operation") = std::string(Name(options.operation)).c_str();
  root.append_attribute("RecordVersion") = std::to_string(options.record_version).c_str();
  root.append_attribute("NumRequest") = std::to_string(number).c_str();
  Element(root, "PartnerId", options.partner);
  const std::string when = now.FormatRFC3339();
  if (options.operation == Operation::kParkingCheck) {
    ElementIfGiven(root, "CardId", options.card);
    ElementIfGiven(root, "CardUid", options.uid);
    ElementIfGiven(root, "CarNo", options.car);
    Element(root, "SessionId", options.session);
    Element(root, "TermId", options.terminal);
  } else {
    // Unlike in a check, CardId is written here even when empty, and TermId comes first.
    Element(root, "TermId", options.terminal);
    Element(root, "CardId", options.card);
    Element(root, "SessionId", options.session);
    Element(root, "RequestTime", when);
    // Without payments the enclosing element is left out altogether, and likewise for additions
    // below.
    if (!options.payments.empty()) {
      pugi::xml_node list = root.append_child("Payments");
      for (size_t i = 0; i < options.payments.size(); ++i) {
        const PaymentOption& wanted = options.payments[i];
        // The request number keeps UINs apart within a run and i + 1 within a request: prefix "r",
        // request 3, second payment gives "r-3-p2". The same prefix therefore gives the same UINs
        // again in a later run.
        const std::string uin = fmt::format("{}-{}-p{}", options.uin_prefix, number, i + 1);
        pugi::xml_node p = list.append_child("Payment");
        Element(p, "Uin", uin);
        Element(p, "ExternalUin", "X-" + uin);
        Element(p, "RRN", "");
        Element(p, "AuthCode", "");
        Element(p, "TerminalID", options.terminal);
        Element(p, "CardNum", "");
        Element(p, "DateTime", when);
        Element(p, "Amount", std::to_string(wanted.amount));
        if (wanted.full) Element(p, "Type", "full");
        Element(p, "PaymentType", wanted.payment_type);
      }
    }
    if (!options.additions.empty()) {
      pugi::xml_node list = root.append_child("Additionals");
      for (size_t i = 0; i < options.additions.size(); ++i) {
        const AdditionOption& wanted = options.additions[i];
        pugi::xml_node a = list.append_child("Addition");
        Element(a, "Uin", fmt::format("{}-{}-a{}", options.uin_prefix, number, i + 1));
        Element(a, "Type", std::to_string(wanted.type));
        Element(a, "Name", wanted.name);
        Element(a, "Reason", "");
        Element(a, "TerminalID", options.terminal);
        Element(a, "Amount", std::to_string(wanted.amount));
        Element(a, "DateTime", when);
        Element(a, "Optional", "false");
      }
    }
  }
  Request r;
  r.operation = options.operation;
  r.path = Path(options.operation);
  r.body = Write(doc);
  r.partner_id = options.partner;
  return r;
}

Request RequestFromDocument(Operation operation, std::string document) {
  Request r;
  r.operation = operation;
  r.path = Path(operation);
  // Must come before the move below, which leaves `document` without its text.
  r.partner_id = PartnerIdOf(document);
  r.body = std::move(document);
  return r;
}

std::string Indented(std::string_view document) {
  pugi::xml_document doc;
  // parse_declaration keeps the document's own declaration, which pugixml drops by default.
  // Comments are still dropped, so the result is for display and not for sending.
  if (!doc.load_buffer(document.data(), document.size(),
                       pugi::parse_default | pugi::parse_declaration)) {
    return std::string(document);
  }
  std::ostringstream out;
  // The declaration is written only when the document has one.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

}  // namespace tolldesk::tools::partner
