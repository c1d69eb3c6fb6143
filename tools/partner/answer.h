// The gateway's answer read as a partner's integration must read it, and judged: successful,
// a refusal (the request was understood and declined, with the gateway's reason), or malformed
// (what a partner's reader would trip over: a missing or repeated element, a number or time
// that does not read, a result code or HTTP status that contradicts the rest).
//
// The rules follow the partner protocol's answers: root "Response" with the attributes
// Operation ("<operation>Response"), RecordVersion and ResultCode (1 success, 0 refusal, with
// the reason in ErrorInfo); the elements that are always written must be there once, numbers
// are plain decimals in their range, times are RFC 3339 with a zone. A request the gateway
// could not decode is answered 422 (ParkingCheck) or 400 (ParkInfoPay) with a root "string"
// holding the decoder's error, which is a refusal too.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/partner/options.h"

namespace tolldesk::tools::partner {

// What came back over HTTP.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

enum class Outcome {
  kSuccess,
  kRefused,
  kMalformed,
};

struct Verdict {
  Outcome outcome = Outcome::kMalformed;
  // Why the answer is malformed, one line each (empty unless kMalformed).
  std::vector<std::string> problems;
  // The gateway's reason for a refusal.
  std::string error_info;
  // What a partner takes from the answer, name and value, in document order of the protocol.
  std::vector<std::pair<std::string, std::string>> facts;
};

// `partner_id` is the PartnerId the request carried (empty when unknown), which the answer must
// repeat as sent.
Verdict CheckAnswer(Operation operation, const Answer& answer, const std::string& partner_id);

}  // namespace tolldesk::tools::partner
