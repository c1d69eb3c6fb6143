/*
 * Judges one HTTP answer of the gateway and collects what is wrong with it. CheckAnswer looks at
 * status and content type, parses the body, then reads the root's attributes and, through
 * ElementReader, its elements; the readers of nested payments and additions append to the same
 * problem list. Reading goes on after a bad field, so one verdict can name several problems, but a
 * body that is not XML or has an unexpected root ends it at once. The outcome is settled last,
 * from that list and ResultCode.
 */
#include "tools/partner/answer.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/strings.h"
#include "base/time.h"

namespace tolldesk::tools::partner {

namespace {

// Reads the child elements of one node and notes, under the node's name, what a partner's
// reader would trip over.
class ElementReader {
 public:
  // `problems` is kept by reference and must outlive the reader. `where` goes in front of each
  // message, as in "Payment 2: element ..."; an empty one, as for the root, adds nothing.
  ElementReader(pugi::xml_node node, std::string where, std::vector<std::string>& problems)
      : node_(node), where_(std::move(where)), problems_(problems) {}

  // The text of the element `name` when it appears once; a problem when it is missing (and
  // `required`) or repeated.
  std::optional<std::string> Text(const char* name, bool required) {
    // Counts on past the second match so that the message can give the number. An element that is
    // present but empty yields an empty string, not nullopt, and callers rely on that difference.
    size_t count = 0;
    pugi::xml_node found;
    for (pugi::xml_node child : node_.children(name)) {
      if (count++ == 0) found = child;
    }
    if (count == 0) {
      if (required) Problem(fmt::format("element {} is missing", base::Quote(name)));
      return std::nullopt;
    }
    if (count > 1) {
      Problem(fmt::format("element {} appears {} times", base::Quote(name), count));
      return std::nullopt;
    }
    return std::string(found.text().get());
  }

  std::optional<uint64_t> Unsigned(const char* name, bool required, int bits) {
    std::optional<std::string> text = Text(name, required);
    if (!text) return std::nullopt;
    uint64_t value = 0;
    // A shift by 64 would be undefined, so 64 bits takes its limit directly; 32 bits gives
    // 4294967295. The text is read into 64 bits first, so 4294967296 parses and then fails the
    // range test.
    const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    if (!Whole(*text, value) || value > max) {
      Bad(name, *text, fmt::format("an unsigned {}-bit number", bits));
      return std::nullopt;
    }
    return value;
  }

  std::optional<int64_t> Signed(const char* name, bool required, int bits) {
    std::optional<std::string> text = Text(name, required);
    if (!text) return std::nullopt;
    int64_t value = 0;
    // For 32 bits the limit is 2147483647 and the lower bound, -max - 1, is -2147483648. For 64
    // bits the same expression reaches INT64_MIN without overflowing.
    const int64_t max = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
    if (!Whole(*text, value) || value > max || value < -max - 1) {
      Bad(name, *text, fmt::format("a signed {}-bit number", bits));
      return std::nullopt;
    }
    return value;
  }

  std::optional<base::Time> Time(const char* name, bool required) {
    std::optional<std::string> text = Text(name, required);
    if (!text) return std::nullopt;
    base::Result<base::Time> t = base::Time::ParseRFC3339(*text);
    if (!t) {
      Bad(name, *text, "an RFC 3339 time with a zone");
      return std::nullopt;
    }
    return *t;
  }

  std::optional<bool> Flag(const char* name, bool required) {
    std::optional<std::string> text = Text(name, required);
    if (!text) return std::nullopt;
    // The match is exact: "1" and "TRUE" are problems.
    if (*text == "true") return true;
    if (*text == "false") return false;
    Bad(name, *text, "true or false");
    return std::nullopt;
  }

  void Problem(const std::string& what) {
    problems_.push_back(where_.empty() ? what : where_ + ": " + what);
  }

 private:
  // Plain decimal digits (a minus sign for signed values): what the protocol writes, and what
  // strict readers on the partners' side accept.
  template <typename T>
  static bool Whole(const std::string& text, T& value) {
    // from_chars takes no leading blank or plus sign and stops at the first character that does
    // not fit, so the end test turns down "12 " and "1.5". A minus sign fails for an unsigned T.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  }

  void Bad(const char* name, const std::string& text, std::string_view want) {
    Problem(fmt::format("element {}: {} is not {}", base::Quote(name), base::Quote(text), want));
  }

  pugi::xml_node node_;
  std::string where_;
  std::vector<std::string>& problems_;
};

std::string TimeFact(const std::optional<base::Time>& t) {
  return t ? t->FormatRFC3339Nano() : "-";
}

template <typename T>
std::string NumberFact(const std::optional<T>& n) {
  return n ? std::to_string(*n) : "-";
}

bool IsXmlType(std::string_view content_type) {
  // The prefix test lets parameters follow, as in "text/xml; charset=utf-8", and lower case makes
  // "Text/XML" match.
  const std::string lower = base::ToLower(content_type);
  return lower.starts_with("application/xml") || lower.starts_with("text/xml");
}

// The ParkingCheck answer's own elements. Returns the sum of the listed payments' amounts
// (wrapping as the protocol's unsigned 32-bit AmountSum does) for the caller's cross-check.
uint32_t ReadParkingCheck(ElementReader& r, pugi::xml_node root, Verdict& v,
                          std::vector<std::string>& problems) {
  const auto session = r.Text("SessionId", false);
  const auto card = r.Text("CardId", true);
  // Called for the check alone: a repeated CardUid is a problem even though its value is not used.
  r.Text("CardUid", false);
  r.Text("ExternalParkSessionId", false);
  const auto start = r.Time("StartTime", false);
  const auto stop = r.Time("AnticipatedStopTime", false);
  const auto cost = r.Unsigned("Cost", true, 32);
  const auto amount_sum = r.Unsigned("AmountSum", true, 32);
  const auto total = r.Signed("TotalCharge", true, 64);
  r.Signed("CanExtend", false, 32);
  r.Signed("CanStop", false, 32);
  r.Time("RequestTime", true);
  const auto answered = r.Time("AnswerTime", true);

  uint32_t paid = 0;
  size_t payments = 0;
  size_t additions = 0;
  // Tests that the element is there once, not that it has text: an empty Payments passes and the
  // loop finds nothing. A repeated one has been noted as a problem, and its payments are not read.
  if (r.Text("Payments", false)) {
    for (pugi::xml_node p : root.child("Payments").children("Payment")) {
      ElementReader pr(p, fmt::format("Payment {}", ++payments), problems);
      for (const char* name : {"Uin", "ExternalUin", "RRN", "AuthCode", "TerminalID", "CardNum"})
        pr.Text(name, true);
      pr.Time("DateTime", true);
      // An Amount that does not read adds nothing, so a mismatch with AmountSum may be reported on
      // top of it. The sum wraps: 4294967295 and 2 give 1.
      if (const auto amount = pr.Unsigned("Amount", true, 32))
        paid += static_cast<uint32_t>(*amount);
      pr.Text("Type", false);
      pr.Text("PaymentType", false);
    }
  }
  if (r.Text("Additionals", false)) {
    for (pugi::xml_node a : root.child("Additionals").children("Addition")) {
      ElementReader ar(a, fmt::format("Addition {}", ++additions), problems);
      for (const char* name : {"Uin", "Name", "Reason", "TerminalID"}) ar.Text(name, true);
      ar.Signed("Type", true, 64);
      ar.Signed("Amount", true, 64);
      ar.Time("DateTime", true);
      ar.Flag("Optional", true);
    }
  }
  // Without a readable AmountSum there is nothing to compare, and its own problem has been noted.
  if (amount_sum && *amount_sum != paid) {
    r.Problem(
        fmt::format("AmountSum {} is not the sum of the listed payments, {}", *amount_sum, paid));
  }
  v.facts = {
      {"SessionId", session.value_or("-")},
      {"CardId", card.value_or("-")},
      {"StartTime", TimeFact(start)},
      {"AnticipatedStopTime", TimeFact(stop)},
      {"Cost", NumberFact(cost)},
      {"AmountSum", NumberFact(amount_sum)},
      {"TotalCharge", NumberFact(total)},
      {"Payments", std::to_string(payments)},
      {"Additions", std::to_string(additions)},
      {"AnswerTime", TimeFact(answered)},
  };
  return paid;
}

// Status and ErrorCode may be missing but not repeated; both times must be there once and parse.
void ReadParkInfoPay(ElementReader& r, Verdict& v) {
  r.Text("Status", false);
  const auto stop = r.Time("AnticipatedStopTime", true);
  r.Text("ErrorCode", false);
  const auto answered = r.Time("AnswerTime", true);
  v.facts = {
      {"AnticipatedStopTime", TimeFact(stop)},
      {"AnswerTime", TimeFact(answered)},
  };
}

}  // namespace

Verdict CheckAnswer(Operation operation, const Answer& answer, const std::string& partner_id) {
  Verdict v;
  std::vector<std::string>& problems = v.problems;
  const bool check = operation == Operation::kParkingCheck;
  const int undecodable_status = check ? 422 : 400;
  // Hands back a copy of the verdict with the problems and facts gathered up to the call.
  const auto malformed = [&] {
    v.outcome = Outcome::kMalformed;
    return v;
  };

  // ParkingCheck may come with 200, 400 or 422, the other operation with 200 or 400, since there a
  // decoding refusal shares 400 with other refusals. A status outside these is noted, but the body
  // is still read.
  if (answer.status != 200 && answer.status != 400 && answer.status != undecodable_status) {
    problems.push_back(
        fmt::format("HTTP status {} is not an answer of the partner protocol", answer.status));
  }
  if (!IsXmlType(answer.content_type)) {
    problems.push_back(fmt::format("Content-Type {} is not XML", base::Quote(answer.content_type)));
  }
  pugi::xml_document doc;
  // An element holding only blanks keeps them: a PartnerId of blanks is repeated as sent.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      answer.body.data(), answer.body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    problems.push_back(fmt::format("not XML: {} at byte {}", parsed.description(), parsed.offset));
    return malformed();
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) == "string") {
    // The gateway could not decode the request and says why.
    if (answer.status != undecodable_status) {
      problems.push_back(fmt::format("a decoding refusal comes with status {}, not {}",
                                     undecodable_status, answer.status));
    }
    // A "string" root counts as a refusal only when status and content type fit as well.
    if (!problems.empty()) return malformed();
    v.outcome = Outcome::kRefused;
    v.error_info = root.text().get();
    return v;
  }
  if (std::string_view(root.name()) != "Response") {
    problems.push_back(
        fmt::format("root element {} is not \"Response\"", base::Quote(root.name())));
    return malformed();
  }

  const std::string want_operation = std::string(Name(operation)) + "Response";
  const pugi::xml_attribute op = root.attribute("Operation");
  if (!op) {
    problems.push_back("attribute \"Operation\" is missing");
  } else if (want_operation != op.value()) {
    problems.push_back(fmt::format("attribute \"Operation\" is {}, not {}", base::Quote(op.value()),
                                   base::Quote(want_operation)));
  }
  // 1 or 0 once read; -1 while missing or unusable (a plain value: g++ 12 warns of an optional
  // here as maybe uninitialised).
  int64_t result_code = -1;
  // RecordVersion only has to be a number, while ResultCode must also be 0 or 1. A missing
  // attribute reads as an empty text, so its absence is tested first; otherwise it would be
  // reported as not a number.
  for (const char* name : {"RecordVersion", "ResultCode"}) {
    const pugi::xml_attribute attr = root.attribute(name);
    int64_t value = 0;
    const std::string_view text = attr.value();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!attr) {
      problems.push_back(fmt::format("attribute {} is missing", base::Quote(name)));
    } else if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      problems.push_back(
          fmt::format("attribute {}: {} is not a number", base::Quote(name), base::Quote(text)));
    } else if (std::string_view(name) == "ResultCode") {
      if (value == 0 || value == 1) {
        result_code = value;
      } else {
        problems.push_back(
            fmt::format("ResultCode {} is neither 1 (success) nor 0 (refused)", value));
      }
    }
  }

  ElementReader r(root, "", problems);
  const auto answered_partner = r.Text("PartnerId", false);
  // A missing PartnerId compares as empty, so it is a mismatch whenever the request is known to
  // have carried one.
  if (!partner_id.empty() && answered_partner.value_or("") != partner_id) {
    problems.push_back(fmt::format("PartnerId {} does not repeat the request's {}",
                                   base::Quote(answered_partner.value_or("")),
                                   base::Quote(partner_id)));
  }
  const auto error_info = r.Text("ErrorInfo", false);
  if (check) {
    ReadParkingCheck(r, root, v, problems);
  } else {
    ReadParkInfoPay(r, v);
  }
  // Has to follow the two readers: they assign the whole list and would drop an entry put in
  // earlier.
  v.facts.insert(v.facts.begin(),
                 {"ResultCode", result_code != -1 ? std::to_string(result_code) : "-"});

  if (result_code == 1 && answer.status != 200) {
    problems.push_back(
        fmt::format("ResultCode 1 comes with HTTP status {}, not 200", answer.status));
  }
  if (result_code == 0) {
    // A repeated ErrorInfo was read as nullopt, so it ends up here too and yields two problems.
    if (error_info.value_or("").empty())
      problems.push_back("ResultCode 0 without an ErrorInfo to say why");
    // A refused check is 400; a refused payment report is 400 when its checks failed and 200
    // when the gateway could not take it.
    if (check && answer.status != 400) {
      problems.push_back(
          fmt::format("a refused ParkingCheck comes with HTTP status {}, not 400", answer.status));
    }
  }
  // `result_code` is still -1 only where the attribute loop noted a problem, so a malformed
  // verdict has at least one reason.
  if (!problems.empty() || result_code == -1) return malformed();
  if (result_code == 1) {
    v.outcome = Outcome::kSuccess;
  } else {
    v.outcome = Outcome::kRefused;
    // Has a value here: ResultCode 0 with a missing or empty ErrorInfo has already returned as
    // malformed.
    v.error_info = *error_info;
  }
  return v;
}

}  // namespace tolldesk::tools::partner
