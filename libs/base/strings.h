// Text helpers: quoting, list texts, Unicode-aware trimming and casing.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <cstddef>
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

// Decodes the UTF-8 character at the start of `text`; `*width` receives its length in bytes.
// An invalid or truncated sequence gives U+FFFD with width 1, an empty text U+FFFD with
// width 0 (the rules of Go's utf8.DecodeRuneInString).
char32_t DecodeRune(std::string_view text, size_t* width);

// Appends the UTF-8 encoding of `rune` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank: the characters
// `Quote` leaves as they are.
bool IsPrint(char32_t rune);

// `text` for a terminal: every character that is not printable (controls, format characters,
// blanks other than the ASCII one) written as \xhh (below 0x80) or \uhhhh, and each byte of
// invalid UTF-8 as \xhh. Line breaks and tabs stay as they are when `keep_layout` is true.
std::string EscapeUnprintable(std::string_view text, bool keep_layout);

// A double-quoted text in which every byte outside printable ASCII is written as \xhh, as
// Go's time package quotes texts in its error messages.
std::string QuoteBytes(std::string_view text);

// ASCII casing: letters A-Z and a-z change or compare equal, every other byte (UTF-8 too) is
// left as it is.
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

// Unicode upper case, character by character, by the simple case mappings of the Unicode
// character database: "é" becomes "É", "ǆ" and "ǅ" become "Ǆ", and "ß", whose upper case is
// two letters, stays. The text may change its length. Bytes that are not UTF-8 are left as
// they are.
std::string ToUpper(std::string_view text);

}  // namespace base
