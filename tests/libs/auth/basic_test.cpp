/*
 * Checks that ParseBasic turns a Basic authorization value into user and password, and yields
 * nothing for a malformed one. Encode builds the base64 part of most rows; a few are written out
 * by hand.
 */
#include "auth/basic.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace auth {
namespace {

std::string Encode(const std::string& text) {
  return absl::Base64Escape(absl::string_view(text.data(), text.size()));
}

TEST(ParseBasicTest, ReadsUserAndPassword) {
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  };
  // The scheme matches in any case and may be followed by several blanks. The text splits at its
  // first colon, so a password may hold colons, and either side may be empty.
  const Case cases[] = {
      {"Basic " + Encode("partner:secret"), "partner", "secret"},
      {"basic " + Encode("partner:secret"), "partner", "secret"},
      {"BASIC   " + Encode("partner:secret"), "partner", "secret"},
      {"Basic " + Encode("partner:se:cr:et"), "partner", "se:cr:et"},
      {"Basic " + Encode("partner:"), "partner", ""},
      {"Basic " + Encode(":secret"), "", "secret"},
      {"Basic " + Encode("pärtner:pässword"), "pärtner", "pässword"},
      // RFC 7617's own example.
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},
  };
  for (const Case& c : cases) {
    std::optional<BasicCredentials> got = ParseBasic(c.header);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.header;
    EXPECT_EQ(got->user, c.user) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
}

TEST(ParseBasicTest, RefusesMalformedValues) {
  const std::string good = Encode("partner:secret");
  // "partner:secret" is 14 bytes, so its base64 is 20 characters ending in one "="; the cut row
  // drops just that. "partner:secre" is 13 bytes and ends in "==", which substr(0, 18) removes.
  // The NUL row passes length 15, or the literal would end at "sec".
  const std::string cases[] = {
      "",
      "Basic",
      "Basic ",
      good,
      "Bearer " + good,
      "Basicx " + good,
      "Digest username=\"partner\"",
      "Basic " + Encode("partner-secret"),                  // no colon
      "Basic " + good.substr(0, good.size() - 1),           // cut
      "Basic " + Encode("partner:secre").substr(0, 18),     // padding left out
      "Basic " + good.substr(0, 4) + " " + good.substr(4),  // blank inside
      "Basic " + good.substr(0, 4) + "\r\n" + good.substr(4),
      "Basic " + good + " ",
      "Basic " + good + "=",
      "Basic " + good + "====",
      "Basic cGFy!G5lcjpzZWNyZXQ=",
      "Basic cGFydG5lcjpzZWNyZXQ_",  // URL-safe alphabet
      "Basic\t" + good,
      "Basic " + Encode("partner:sec\nret"),
      "Basic " + Encode("part\x7Fner:secret"),
      "Basic " + Encode(std::string("partner:sec\0ret", 15)),
  };
  for (const std::string& header : cases) {
    EXPECT_FALSE(ParseBasic(header).has_value()) << header;
  }
}

}  // namespace
}  // namespace auth
