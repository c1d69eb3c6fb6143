// Escaping text for XML character data and attribute values.
//
// The output is always well-formed whatever the input: & < > are written as entities, tab,
// line feed and carriage return as character references (so that a parser gives them back
// instead of normalising them), and characters XML cannot carry (control characters, U+FFFE,
// U+FFFF) and bytes of invalid UTF-8 as U+FFFD, the way Go's XML encoder escapes.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How the quotation marks " and ' are written. Inside an attribute value they must be
// references; in character data they may stay as they are.
enum class XmlQuotes { kReferences, kAsIs };

// Appends `text` escaped as above, quotation marks as `quotes` says (&#34; and &#39;).
void AppendXmlEscaped(std::string& out, std::string_view text, XmlQuotes quotes);

// True when `text` is ASCII from the blank on, without & < > (and without quotation marks when
// they become references): text that AppendXmlEscaped appends as it is.
bool IsXmlPlain(std::string_view text, XmlQuotes quotes);

}  // namespace base
