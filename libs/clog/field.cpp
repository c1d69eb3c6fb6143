#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <variant>

#include "clog/clog.h"

namespace clog {
namespace {

// The shortest text that reads back to the same value, in exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.25"),
// as the "%v" verb writes floating-point numbers.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  const int exp = std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // At least two exponent digits: to_chars already writes "e+06".
    return text;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string FieldText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FloatText(v);
        } else {
          return std::to_string(v);
        }
      },
      value);
}

}  // namespace clog
