/*
 * Parses decimal integers by accumulating digits in a uint64_t against a limit the caller derives
 * from the bit width. ParseInt and Atoi share ParseSigned and differ in the function name put into
 * the error; ParseUint hands its text to ScanDigits without looking for a sign.
 */
#include "base/numbers.h"

#include <limits>
#include <string>

#include "base/strings.h"

namespace base {
namespace {

Error NumError(std::string_view func, std::string_view text, const Error& cause) {
  return Error::WithText(
      "strconv." + std::string(func) + ": parsing " + Quote(text) + ": " + cause.text(), cause);
}

// Decimal digits only, not more than `max`: ErrSyntax, ErrRange or the empty error.
Error ScanDigits(std::string_view digits, uint64_t max, uint64_t& value) {
  if (digits.empty()) return ErrSyntax;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ErrSyntax;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With max 127 and v 12, the digit 7 passes, as
    // (127 - 7) / 10 is 12, but 8 gives 11 and is out of range.
    if (v > (max - d) / 10) return ErrRange;
    v = v * 10 + d;
  }
  value = v;
  return {};
}

Result<int64_t> ParseSigned(std::string_view func, std::string_view text, int bits,
                            NumberForm form) {
  // Tested before trimming, so a text of blanks only is still a syntax error.
  if (text.empty() && form.empty_is_zero) return 0;
  if (form.trim_space) text = TrimSpace(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // For 8 bits this is 127; a negative number may reach 128, which the negation below turns into
  // -128.
  const uint64_t max_positive = (uint64_t{1} << (bits - 1)) - 1;
  uint64_t value = 0;
  if (Error err = ScanDigits(digits, negative ? max_positive + 1 : max_positive, value); err) {
    return Fail(NumError(func, text, err));
  }
  // The most negative value has no positive counterpart; negate in the unsigned form.
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits, NumberForm form) {
  return ParseSigned("ParseInt", text, bits, form);
}

Result<uint64_t> ParseUint(std::string_view text, int bits, NumberForm form) {
  if (text.empty() && form.empty_is_zero) return 0;
  if (form.trim_space) text = TrimSpace(text);
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit from
  // numeric_limits.
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t value = 0;
  if (Error err = ScanDigits(text, max, value); err) {
    return Fail(NumError("ParseUint", text, err));
  }
  return value;
}

Result<int64_t> Atoi(std::string_view text) { return ParseSigned("Atoi", text, 64, {}); }

}  // namespace base
