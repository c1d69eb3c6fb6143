// Reading XML documents that come from outside, with pugixml, as strictly as XML itself.
//
// A document is taken in UTF-8 only (an XML declaration naming another encoding is refused) and
// must be well-formed where the parser alone would let things pass: bytes that are not UTF-8,
// characters XML cannot carry (controls, U+FFFE, U+FFFF), a bare '&', and any entity other
// than the five XML predefines (&lt; &gt; &amp; &apos; &quot;) are syntax errors, and so is a
// character reference to a character XML cannot carry. Document type declarations are refused
// outright, so no entity is ever defined or expanded. Documents over a size, and element
// nesting or element and attribute counts over the limits (base/xml_shape.h), are refused
// before any tree is built.
//
// White space is kept as it stands: a text of blanks is a value, not nothing.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.h"
#include "base/xml_shape.h"

namespace base {

// Matched by every error of a document that is not well-formed XML (its text is "XML syntax
// error on line N: ...").
inline const Error ErrXmlSyntax = Error::New("XML syntax error");

struct XmlLimits {
  size_t max_bytes = 1 << 20;
  XmlShapeLimits shape;
};

// Parses `document` into `doc` and stores its one root element, which must be named
// `root_name`, in `*root`. On a document that is not well-formed the error matches ErrXmlSyntax
// and, when `syntax_line` is given, the line of the fault (counted from 1) is stored there.
// Other failures: "xml: document of N bytes exceeds the limit of M bytes", the shape errors,
// "xml: encoding "X" is not supported, only UTF-8", "xml: document type declarations are not
// accepted", "xml: no root element", "xml: more than one root element", "expected element
// type <R> but have <X>" and "xml: out of memory". The tree's texts and attribute values hold
// their references expanded.
Error ParseXml(std::string_view document, std::string_view root_name, const XmlLimits& limits,
               pugi::xml_document& doc, pugi::xml_node* root, int* syntax_line = nullptr);

// The character data directly inside an element, CDATA sections included; texts of nested
// elements do not count. A lone text, the usual element, is returned in place in the tree;
// pieces are joined in `*joined`, which the result then views.
std::string_view XmlText(pugi::xml_node node, std::string* joined);

}  // namespace base
