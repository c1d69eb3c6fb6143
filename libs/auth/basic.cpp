/*
 * An Authorization value is taken apart from the outside in: scheme, base64 form, decoding, then
 * the decoded text. A failure at any step gives nullopt without a reason, so the caller cannot
 * tell another scheme from a malformed token.
 */
#include "auth/basic.h"

#include <absl/strings/escaping.h>

#include <algorithm>

#include "base/strings.h"

namespace auth {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// absl's decoder also takes missing padding and skips white space inside the text; a
// credential in any such form is refused before it is decoded.
bool IsPaddedBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t data = text.find_last_not_of('=');
  // Text made only of '=' is refused, as are more than two at the end; one further in fails the
  // alphabet check.
  if (data == std::string_view::npos || text.size() - (data + 1) > 2) return false;
  return std::all_of(text.begin(), text.begin() + data + 1, IsBase64Char);
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

std::optional<BasicCredentials> ParseBasic(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic";
  size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos ||
      !base::EqualFold(authorization.substr(0, blank), kScheme)) {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(blank);
  // When only blanks follow the scheme, the search gives npos; min turns it into the size, and the
  // empty token is refused next.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  if (!IsPaddedBase64(token)) return std::nullopt;
  std::string decoded;
  if (!absl::Base64Unescape(absl::string_view(token.data(), token.size()), &decoded)) {
    return std::nullopt;
  }
  size_t colon = decoded.find(':');
  if (colon == std::string::npos || HasControl(decoded)) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace auth
