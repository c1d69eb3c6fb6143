// Reading the partner request bodies by their content type.
#include <string_view>

#include <fmt/format.h>

#include "services/api/controller/controller.h"
#include "services/api/controller/proto/json.h"
#include "services/api/controller/proto/messages.h"

namespace tolldesk::api::controller {

namespace {

const base::Error ErrUnsupportedMediaType =
    base::Error::New("code=415, message=Unsupported Media Type");

// The text an HTTP error carries: its status, its message and, behind them, the cause.
base::Error BadRequest(std::string_view message, const base::Error& cause) {
  return base::Error::WithText(
      fmt::format("code=400, message={}, internal={}", message, cause.text()), cause);
}

enum class BodyKind { kXml, kJson, kForm, kUnsupported };

BodyKind KindOf(std::string_view content_type) {
  auto starts = [&](std::string_view prefix) { return content_type.starts_with(prefix); };
  if (starts("application/json")) return BodyKind::kJson;
  if (starts("application/xml") || starts("text/xml")) return BodyKind::kXml;
  if (starts("application/x-www-form-urlencoded") || starts("multipart/form-data")) {
    return BodyKind::kForm;
  }
  return BodyKind::kUnsupported;
}

template <typename R>
base::Error BindRequest(const http::Request& request, R& out) {
  // An empty body is no document at all: the record stays empty and the checks speak.
  if (request.body.empty()) return {};
  switch (KindOf(request.headers.Get("Content-Type"))) {
    case BodyKind::kXml: {
      int line = 0;
      base::Error err = proto::Decode(request.body, out, &line);
      if (!err) return {};
      if (base::Is(err, proto::ErrSyntax)) {
        return BadRequest(fmt::format("Syntax error: line={}, error={}", line, err.text()), err);
      }
      return BadRequest(err.text(), err);
    }
    case BodyKind::kJson: {
      base::Error err = proto::DecodeJson(request.body, out);
      if (!err) return {};
      return BadRequest(err.text(), err);
    }
    case BodyKind::kForm:
      // The records have no form fields: a form binds nothing.
      return {};
    case BodyKind::kUnsupported:
      break;
  }
  return ErrUnsupportedMediaType;
}

}  // namespace

base::Error Bind(const http::Request& request, proto::ParkingCheckRequest& out) {
  return BindRequest(request, out);
}

base::Error Bind(const http::Request& request, proto::ParkInfoPayRequest& out) {
  return BindRequest(request, out);
}

}  // namespace tolldesk::api::controller
