#include "services/api/controller/partner_xml/values.h"

#include <array>

#include "base/strings.h"

namespace tolldesk::api::controller::partner_xml {
base::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  std::string_view s = base::TrimSpace(text);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return base::Fail(
      base::Error::New("strconv.ParseBool: parsing " + base::Quote(s) + ": invalid syntax"));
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

std::string FormatTime(const base::Time& time) {
  std::string text;
  AppendTime(text, time);
  return text;
}

void AppendTime(std::string& out, const base::Time& time) { time.AppendRFC3339Nano(out); }

}  // namespace tolldesk::api::controller::partner_xml
