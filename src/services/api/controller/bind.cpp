// Reading the partner request bodies by their content type.
#include <string_view>

#include <fmt/format.h>

#include "base/xml_reader.h"
#include "http/binding.h"
#include "services/api/controller/controller.h"
#include "services/api/controller/partner_xml/json.h"
#include "services/api/controller/partner_xml/messages.h"

namespace tolldesk::api::controller {

namespace {

template <typename R>
base::Error BindRequest(const http::Request& request, R& out) {
  // An empty body is no document at all: the record stays empty and the checks speak.
  if (request.body.empty()) return {};
  switch (http::KindOfBody(request.headers.Get("Content-Type"))) {
    case http::BodyKind::kXml: {
      int line = 0;
      base::Error err = partner_xml::Decode(request.body, out, &line);
      if (!err) return {};
      if (base::Is(err, base::ErrXmlSyntax)) {
        return http::BadRequest(fmt::format("Syntax error: line={}, error={}", line, err.text()),
                                err);
      }
      return http::BadRequest(err.text(), err);
    }
    case http::BodyKind::kJson: {
      base::Error err = partner_xml::DecodeJson(request.body, out);
      if (!err) return {};
      return http::BadRequest(err.text(), err);
    }
    case http::BodyKind::kForm:
      // The records have no form fields: a form binds nothing.
      return {};
    case http::BodyKind::kUnsupported: break;
  }
  return http::ErrUnsupportedMediaType;
}

}  // namespace

base::Error Bind(const http::Request& request, partner_xml::ParkingCheckRequest& out) {
  return BindRequest(request, out);
}

base::Error Bind(const http::Request& request, partner_xml::ParkInfoPayRequest& out) {
  return BindRequest(request, out);
}

}  // namespace tolldesk::api::controller
