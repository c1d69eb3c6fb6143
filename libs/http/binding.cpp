/*
 * Picks the decoder kind for a request body from its content type, and builds the error and the
 * XML that report a refused body.
 */
#include "http/binding.h"

#include <fmt/format.h>

#include "base/xml_escape.h"

namespace http {

BodyKind KindOfBody(std::string_view content_type) {
  // A prefix test, so that parameters after the type do not matter: "application/json;
  // charset=utf-8" is still kJson.
  auto starts = [&](std::string_view prefix) { return content_type.starts_with(prefix); };
  if (starts("application/json")) return BodyKind::kJson;
  if (starts("application/xml") || starts("text/xml")) return BodyKind::kXml;
  if (starts("application/x-www-form-urlencoded") || starts("multipart/form-data")) {
    return BodyKind::kForm;
  }
  return BodyKind::kUnsupported;
}

base::Error BadRequest(const base::Error& cause) {
  return base::Error::WithText("code=400, message=" + cause.text(), cause);
}

base::Error BadRequest(std::string_view message, const base::Error& cause) {
  return base::Error::WithText(
      fmt::format("code=400, message={}, internal={}", message, cause.text()), cause);
}

std::string ErrorDocument(std::string_view text, base::XmlQuotes quotes) {
  std::string out = "<string>";
  // Only the text is escaped; the tags around it go in as they are.
  base::AppendXmlEscaped(out, text, quotes);
  out += "</string>";
  return out;
}

}  // namespace http
