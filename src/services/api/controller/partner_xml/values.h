// The text forms of flags and times inside partner XML documents (numbers are read with
// base::ParseInt and base::ParseUint in the form base::kXmlNumber).
//
// Partners send what their own XML libraries write, so reading is lenient only where the
// partner protocol allows it (white space around flags, an empty flag, four time layouts) and
// strict everywhere else: a value that does not read fails the whole document. Error texts
// follow the flag and time parsers partners' developers know
// ("strconv.ParseBool: parsing "x": invalid syntax").
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tolldesk::api::controller::partner_xml {

// 1 t T TRUE true True and 0 f F FALSE false False, white space around them ignored; empty is
// false.
base::Result<bool> ParseBool(std::string_view text);

// The partner `Time`: tried as RFC 3339 with a zone, then as a local time of the service's zone
// in the layouts 2006-01-02T15:04:05, 2006-01-02 15:04:05 and 2006-01-02T15:04:05.999999999
// (the seconds of the first two take an optional fraction). The first match wins and is shown
// in the local zone; when none matches, the error of the last layout. The text is not trimmed.
base::Result<base::Time> ParseTime(std::string_view text);
// RFC 3339 in the time's own offset, the fraction only when non-zero; the zero time as
// 0001-01-01T00:00:00Z.
std::string FormatTime(const base::Time& time);
// FormatTime's text appended to `out`.
void AppendTime(std::string& out, const base::Time& time);

}  // namespace tolldesk::api::controller::partner_xml
