// What controllers share when they bind a request body: the choice of decoder by the body's
// content type, the texts of a refused body, and the XML document that carries such a text
// back to the client.
//
// The texts have the form of the server's other errors: "code=<status>, message=<text>",
// followed by ", internal=<cause>" where the cause is shown.
//
// Thread-safety: plain functions and constants.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/xml_escape.h"

namespace http {

enum class BodyKind { kXml, kJson, kForm, kUnsupported };

// By the beginning of the Content-Type value: JSON for application/json, XML for
// application/xml and text/xml, a form for application/x-www-form-urlencoded and
// multipart/form-data, anything else (also none) unsupported.
BodyKind KindOfBody(std::string_view content_type);

inline const base::Error ErrUnsupportedMediaType =
    base::Error::New("code=415, message=Unsupported Media Type");

// "code=400, message=<cause's text>", wrapping `cause`.
base::Error BadRequest(const base::Error& cause);
// "code=400, message=<message>, internal=<cause's text>", wrapping `cause`.
base::Error BadRequest(std::string_view message, const base::Error& cause);

// `text` as the XML document <string>text</string>, escaped so that any text makes a
// well-formed document, quotation marks as `quotes` says (each route keeps the bytes its
// clients have always had); without the XML declaration, which the response writer adds.
std::string ErrorDocument(std::string_view text, base::XmlQuotes quotes);

}  // namespace http
