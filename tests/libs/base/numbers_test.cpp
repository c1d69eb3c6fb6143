#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

enum class Parser { kInt, kUint, kAtoi };

struct Parsed {
  bool ok = false;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  Error error;
};

Parsed ParseWith(Parser parser, std::string_view text, int bits, NumberForm form) {
  Parsed p;
  if (parser == Parser::kUint) {
    Result<uint64_t> v = ParseUint(text, bits, form);
    p.ok = v.has_value();
    if (v) {
      p.unsigned_value = *v;
    } else {
      p.error = v.error();
    }
    return p;
  }
  Result<int64_t> v = parser == Parser::kInt ? ParseInt(text, bits, form) : Atoi(text);
  p.ok = v.has_value();
  if (v) {
    p.signed_value = *v;
  } else {
    p.error = v.error();
  }
  return p;
}

constexpr NumberForm kPlain = {};
constexpr NumberForm kXml = kXmlNumber;

TEST(NumbersTest, Table) {
  struct Case {
    Parser parser;
    NumberForm form;
    int bits;
    std::string text;
    // The value read, or the error text when `error` is not empty.
    int64_t value;
    std::string error;
  };
  const Case cases[] = {
      // Signed numbers as XML documents carry them.
      {Parser::kInt, kXml, 64, "", 0, ""},
      {Parser::kInt, kXml, 64, "42", 42, ""},
      {Parser::kInt, kXml, 64, " \t42\n ", 42, ""},
      {Parser::kInt, kXml, 64, "\u00a042\u3000", 42, ""},  // Unicode white space too
      {Parser::kInt, kXml, 64, "+7", 7, ""},
      {Parser::kInt, kXml, 64, "-7", -7, ""},
      {Parser::kInt, kXml, 64, "007", 7, ""},
      {Parser::kInt, kXml, 64, "9223372036854775807", INT64_MAX, ""},
      {Parser::kInt, kXml, 64, "-9223372036854775808", INT64_MIN, ""},
      {Parser::kInt, kXml, 64, " 9223372036854775808 ", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {Parser::kInt, kXml, 64, "-9223372036854775809", 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {Parser::kInt, kXml, 32, "2147483647", INT32_MAX, ""},
      {Parser::kInt, kXml, 32, "2147483648", 0,
       R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {Parser::kInt, kXml, 32, "-2147483648", INT32_MIN, ""},
      {Parser::kInt, kXml, 8, "-129", 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      // Blanks only: not empty, and not a number.
      {Parser::kInt, kXml, 64, " ", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {Parser::kInt, kXml, 64, "abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {Parser::kInt, kXml, 64, "WARNING", 0,
       R"(strconv.ParseInt: parsing "WARNING": invalid syntax)"},
      {Parser::kInt, kXml, 64, "4 2", 0, R"(strconv.ParseInt: parsing "4 2": invalid syntax)"},
      {Parser::kInt, kXml, 64, "0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {Parser::kInt, kXml, 64, "1e3", 0, R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {Parser::kInt, kXml, 64, "1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {Parser::kInt, kXml, 64, "+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {Parser::kInt, kXml, 64, "--1", 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {Parser::kInt, kXml, 64, "+-1", 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {Parser::kInt, kXml, 64, "١٢", 0,  // digits of another script
       R"(strconv.ParseInt: parsing "١٢": invalid syntax)"},

      // Unsigned numbers as XML documents carry them.
      {Parser::kUint, kXml, 32, "", 0, ""},
      {Parser::kUint, kXml, 32, "0", 0, ""},
      {Parser::kUint, kXml, 32, " 4294967295 ", 4294967295, ""},
      {Parser::kUint, kXml, 32, "4294967296", 0,
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {Parser::kUint, kXml, 32, "99999999999999999999", 0,
       R"(strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
      {Parser::kUint, kXml, 32, "-5", 0, R"(strconv.ParseUint: parsing "-5": invalid syntax)"},
      {Parser::kUint, kXml, 32, "+5", 0, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {Parser::kUint, kXml, 32, "-0", 0, R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      {Parser::kUint, kXml, 32, "12.5", 0, R"(strconv.ParseUint: parsing "12.5": invalid syntax)"},

      // The plain form: nothing but the number, and an empty text is no number.
      {Parser::kUint, kPlain, 64, "0042", 42, ""},
      {Parser::kUint, kPlain, 64, "", 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {Parser::kUint, kPlain, 64, " 42", 0, R"(strconv.ParseUint: parsing " 42": invalid syntax)"},
      {Parser::kUint, kPlain, 64, "42\n", 0,
       R"(strconv.ParseUint: parsing "42\n": invalid syntax)"},
      {Parser::kInt, kPlain, 64, "", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {Parser::kInt, kPlain, 64, " 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      // The first problem from the left decides.
      {Parser::kUint, kPlain, 64, "99999999999999999999x", 0,
       R"(strconv.ParseUint: parsing "99999999999999999999x": value out of range)"},
      {Parser::kUint, kPlain, 64, "x99999999999999999999", 0,
       R"(strconv.ParseUint: parsing "x99999999999999999999": invalid syntax)"},
      {Parser::kInt, kPlain, 64, "9223372036854775808x", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808x": value out of range)"},

      // Atoi: the plain form of a signed 64-bit number.
      {Parser::kAtoi, kPlain, 64, "1048576", 1048576, ""},
      {Parser::kAtoi, kPlain, 64, "+5", 5, ""},
      {Parser::kAtoi, kPlain, 64, "-5", -5, ""},
      {Parser::kAtoi, kPlain, 64, "-9223372036854775808", INT64_MIN, ""},
      {Parser::kAtoi, kPlain, 64, "", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "-", 0, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, " 5", 0, R"(strconv.Atoi: parsing " 5": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "1MB", 0, R"(strconv.Atoi: parsing "1MB": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "99999999999999999999", 0,
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = ParseWith(c.parser, c.text, c.bits, c.form);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok);
      EXPECT_EQ(p.error.text(), c.error);
      const bool range = c.error.ends_with("value out of range");
      EXPECT_TRUE(Is(p.error, range ? ErrRange : ErrSyntax));
      EXPECT_FALSE(Is(p.error, range ? ErrSyntax : ErrRange));
      continue;
    }
    ASSERT_TRUE(p.ok) << p.error.text();
    if (c.parser == Parser::kUint) {
      EXPECT_EQ(p.unsigned_value, static_cast<uint64_t>(c.value));
    } else {
      EXPECT_EQ(p.signed_value, c.value);
    }
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().text(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

}  // namespace
}  // namespace base
