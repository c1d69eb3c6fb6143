// Text helpers: quoting, list texts and Unicode-aware trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// A double-quoted text with escapes, as `%q` writes it: \" \\ \a \b \f \n \r \t \v, other
// non-printable characters as \xhh (bytes of invalid UTF-8), \uhhhh or \Uhhhhhhhh; printable
// non-ASCII characters stay as they are.
std::string Quote(std::string_view text);

// The `%v` text of a list of texts: "[a b c]", "[]" for none.
std::string FormatList(const std::vector<std::string>& items);

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view text);

// True when the text is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// ASCII lower-casing.
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
