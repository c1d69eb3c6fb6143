// The credentials of HTTP Basic authentication, read from an Authorization header.
//
// Thread-safety: a plain value and function without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Reads "Basic <base64 of user:password>": the scheme in any letter case, one or more blanks,
// then base64 with its padding (the strict alphabet of RFC 4648, no line breaks). The user ends
// at the first colon; the password may hold colons. Nothing when the value is another scheme,
// is malformed, has no colon, or the user or password holds a control character (which RFC
// 7617 does not allow). The bytes are not checked to be UTF-8; they are compared as bytes.
std::optional<BasicCredentials> ParseBasic(std::string_view authorization);

}  // namespace auth
