/*
 * Turns the text of numbers, flags and times into typed values, and times back into text. ParseInt
 * and ParseUint trim the text, work out the largest magnitude the asked width can hold and leave
 * the digits to ParseDigits, whose status they turn into an error worded by NumError. For numbers
 * and flags empty text reads as zero or false, while text of blanks alone is a syntax error.
 * ParseTime does not trim and has no such rule for empty text; it tries its layouts in turn.
 */
#include "services/api/controller/proto/values.h"

#include <array>
#include <limits>

#include "base/strings.h"

namespace tolldesk::api::controller::proto {
namespace {

base::Error NumError(std::string_view func, std::string_view text, std::string_view reason) {
  return base::Error::New("strconv." + std::string(func) + ": parsing " + base::Quote(text) + ": " +
                          std::string(reason));
}

enum class DigitsStatus { kOk, kSyntax, kRange };

// Decimal digits only, not more than `max`; the first problem from the left decides, as the
// standard number parsers partners know report it.
DigitsStatus ParseDigits(std::string_view digits, uint64_t max, uint64_t* value) {
  if (digits.empty()) return DigitsStatus::kSyntax;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DigitsStatus::kSyntax;
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d can neither pass max nor wrap. With max 127 and v
    // 12, the digit 7 gives (127 - 7) / 10 = 12 and goes through, while 8 gives 11 and is out of
    // range. max must be at least 9, or max - d itself wraps.
    if (v > (max - d) / 10) return DigitsStatus::kRange;
    v = v * 10 + d;
  }
  *value = v;
  return DigitsStatus::kOk;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return 0;
  std::string_view s = base::TrimSpace(text);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // For 8 bits the limit is 127, or 128 after a minus sign, since two's complement reaches one
  // further below zero. bits may not exceed 64, where the shift is by 63.
  const uint64_t max_positive = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = negative ? max_positive + 1 : max_positive;
  uint64_t value = 0;
  switch (ParseDigits(digits, limit, &value)) {
    case DigitsStatus::kSyntax:
      return base::Fail(NumError("ParseInt", s, "invalid syntax"));
    case DigitsStatus::kRange:
      return base::Fail(NumError("ParseInt", s, "value out of range"));
    case DigitsStatus::kOk:
      break;
  }
  if (negative) {
    // -(2^63) cannot be negated as a signed value; go through the unsigned form.
    return static_cast<int64_t>(~value + 1);
  }
  return static_cast<int64_t>(value);
}

base::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return 0;
  std::string_view s = base::TrimSpace(text);
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum directly; 16
  // bits give 65535. No sign is stripped here, so "+5" is a syntax error.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t value = 0;
  switch (ParseDigits(s, max, &value)) {
    case DigitsStatus::kSyntax:
      return base::Fail(NumError("ParseUint", s, "invalid syntax"));
    case DigitsStatus::kRange:
      return base::Fail(NumError("ParseUint", s, "value out of range"));
    case DigitsStatus::kOk:
      break;
  }
  return value;
}

base::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  std::string_view s = base::TrimSpace(text);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail(NumError("ParseBool", s, "invalid syntax"));
}

base::Result<base::Time> ParseTime(std::string_view text) {
  // Every form but the third has the letter T right after the fixed-width date, so a blank
  // there leaves only the third to try; failures still go through all forms for their error.
  if (text.size() > 10 && text[10] == ' ') {
    if (base::Result<base::Time> t = base::Time::ParseInLocal("2006-01-02 15:04:05", text); t) {
      return t->Local();
    }
  }
  if (base::Result<base::Time> t = base::Time::ParseRFC3339(text); t) return t->Local();
  static constexpr std::array<std::string_view, 3> kLocalLayouts = {
      "2006-01-02T15:04:05",
      "2006-01-02 15:04:05",
      "2006-01-02T15:04:05.999999999",
  };
  base::Error last;
  for (std::string_view layout : kLocalLayouts) {
    base::Result<base::Time> t = base::Time::ParseInLocal(layout, text);
    if (t) return t->Local();
    last = t.error();
  }
  return base::Fail(last);
}

std::string FormatTime(const base::Time& time) { return time.FormatRFC3339Nano(); }

}  // namespace tolldesk::api::controller::proto
