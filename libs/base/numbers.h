// Decimal integers as the services around us write them.
//
// A text is read from the left and its first problem decides: a character that is not an ASCII
// digit is a syntax error, a digit that takes the number past the type's range is a range
// error. Error texts are worded as Go's strconv package words them, since the neighbours'
// operators know them ("strconv.ParseInt: parsing "x": invalid syntax"), and wrap ErrSyntax or
// ErrRange so that callers can tell the two apart.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// What a text may hold besides the digits (and the sign where one is allowed).
struct NumberForm {
  bool empty_is_zero = false;  // an empty text reads as 0; a blank one still fails
  bool trim_space = false;     // Unicode white space (TrimSpace) around the number is ignored
};

// The texts of XML elements and attributes, as XML decoders read numbers from them.
inline constexpr NumberForm kXmlNumber = {.empty_is_zero = true, .trim_space = true};

// A signed integer of `bits` (8 to 64) bits with an optional + or - sign. The error quotes the
// text after trimming.
Result<int64_t> ParseInt(std::string_view text, int bits = 64, NumberForm form = {});
// An unsigned integer of `bits` (8 to 64) bits; any sign is a syntax error.
Result<uint64_t> ParseUint(std::string_view text, int bits = 64, NumberForm form = {});
// ParseInt of a plain 64-bit number, the error naming Atoi.
Result<int64_t> Atoi(std::string_view text);

}  // namespace base
