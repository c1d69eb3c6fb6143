/*
 * Runs three integer parsers through a single table that gives, for each text, either the number
 * in decimal or the full error message. A row names the parser, the accepted form and the bit
 * width; ParseWith makes the call and Outcome flattens the result into a string and an error. The
 * loop then compares the string and checks that the error is of the right one of two kinds. Adding
 * a case means adding a row only.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

// Lets a table row choose the function, since the parsers differ in signature and result type.
enum class Parser { kInt, kUint, kAtoi };

// The value read in decimal, or the error.
template <typename T>
std::pair<std::string, Error> Outcome(const Result<T>& v) {
  // The text is compared with the table, while the error itself is kept for the identity checks
  // that text cannot replace.
  if (!v) return {v.error().text(), v.error()};
  // The template covers signed and unsigned results, so the full range of each type prints without
  // a conversion in between.
  return {std::to_string(*v), Error()};
}

std::pair<std::string, Error> ParseWith(Parser parser, std::string_view text, int bits,
                                        NumberForm form) {
  switch (parser) {
    case Parser::kInt: return Outcome(ParseInt(text, bits, form));
    case Parser::kUint: return Outcome(ParseUint(text, bits, form));
    // Atoi takes neither a width nor a form. Its rows still state 64 and kPlain, which matches how
    // it behaves but has no effect on the call.
    case Parser::kAtoi: return Outcome(Atoi(text));
  }
  // Not reached for the three enumerators; it gives the function a result after a switch without a
  // default.
  return {};
}

// The default form takes the text exactly as given: blanks around the number, or no text, are
// syntax errors.
constexpr NumberForm kPlain = {};
// This form strips white space, Unicode blanks included, and reads an empty text as 0.
constexpr NumberForm kXml = kXmlNumber;

TEST(NumbersTest, Table) {
  // The expected column doubles as the switch between success and failure, so no separate flag has
  // to be kept in step with it.
  struct Case {
    Parser parser;
    NumberForm form;
    int bits;
    std::string text;
    std::string want;  // the value read in decimal, or the error text
  };
  // In the XML form emptiness is judged before trimming, so "" reads as 0 but " " is an error, and
  // messages quote the trimmed text. Range follows the width: -129 is one below the 8-bit minimum
  // of -128. Reading stops at the first problem, so an overflow hides a bad character after it.
  // For the signed parser this already holds at 9223372036854775808, which would still fit an
  // unsigned 64-bit number, so the signed limit applies while the digits are being read.
  const Case cases[] = {
      // Signed numbers as XML documents carry them.
      {Parser::kInt, kXml, 64, "", "0"},
      {Parser::kInt, kXml, 64, "42", "42"},
      {Parser::kInt, kXml, 64, " \t42\n ", "42"},
      {Parser::kInt, kXml, 64, "\u00a042\u3000", "42"},  // Unicode white space too
      {Parser::kInt, kXml, 64, "+7", "7"},
      {Parser::kInt, kXml, 64, "-7", "-7"},
      {Parser::kInt, kXml, 64, "007", "7"},
      {Parser::kInt, kXml, 64, "9223372036854775807", "9223372036854775807"},
      {Parser::kInt, kXml, 64, "-9223372036854775808", "-9223372036854775808"},
      {Parser::kInt, kXml, 64, " 9223372036854775808 ",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {Parser::kInt, kXml, 64, "-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {Parser::kInt, kXml, 32, "2147483647", "2147483647"},
      {Parser::kInt, kXml, 32, "2147483648",
       R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {Parser::kInt, kXml, 32, "-2147483648", "-2147483648"},
      {Parser::kInt, kXml, 8, "-129", R"(strconv.ParseInt: parsing "-129": value out of range)"},
      // Blanks only: not empty, and not a number.
      {Parser::kInt, kXml, 64, " ", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {Parser::kInt, kXml, 64, "abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {Parser::kInt, kXml, 64, "WARNING", R"(strconv.ParseInt: parsing "WARNING": invalid syntax)"},
      {Parser::kInt, kXml, 64, "4 2", R"(strconv.ParseInt: parsing "4 2": invalid syntax)"},
      {Parser::kInt, kXml, 64, "0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {Parser::kInt, kXml, 64, "1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {Parser::kInt, kXml, 64, "1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {Parser::kInt, kXml, 64, "+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {Parser::kInt, kXml, 64, "--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {Parser::kInt, kXml, 64, "+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {Parser::kInt, kXml, 64, "١٢",  // digits of another script
       R"(strconv.ParseInt: parsing "١٢": invalid syntax)"},

      // Unsigned numbers as XML documents carry them.
      {Parser::kUint, kXml, 32, "", "0"},
      {Parser::kUint, kXml, 32, "0", "0"},
      {Parser::kUint, kXml, 32, " 4294967295 ", "4294967295"},
      {Parser::kUint, kXml, 32, "4294967296",
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {Parser::kUint, kXml, 32, "99999999999999999999",
       R"(strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
      {Parser::kUint, kXml, 32, "-5", R"(strconv.ParseUint: parsing "-5": invalid syntax)"},
      {Parser::kUint, kXml, 32, "+5", R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {Parser::kUint, kXml, 32, "-0", R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      {Parser::kUint, kXml, 32, "12.5", R"(strconv.ParseUint: parsing "12.5": invalid syntax)"},

      // The plain form: nothing but the number, and an empty text is no number.
      {Parser::kUint, kPlain, 64, "0042", "42"},
      {Parser::kUint, kPlain, 64, "18446744073709551615", "18446744073709551615"},
      {Parser::kUint, kPlain, 64, "18446744073709551616",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {Parser::kUint, kPlain, 64, "", R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {Parser::kUint, kPlain, 64, " 42", R"(strconv.ParseUint: parsing " 42": invalid syntax)"},
      {Parser::kUint, kPlain, 64, "42\n", R"(strconv.ParseUint: parsing "42\n": invalid syntax)"},
      {Parser::kInt, kPlain, 64, "", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {Parser::kInt, kPlain, 64, " 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      // The first problem from the left decides.
      {Parser::kUint, kPlain, 64, "99999999999999999999x",
       R"(strconv.ParseUint: parsing "99999999999999999999x": value out of range)"},
      {Parser::kUint, kPlain, 64, "x99999999999999999999",
       R"(strconv.ParseUint: parsing "x99999999999999999999": invalid syntax)"},
      {Parser::kInt, kPlain, 64, "9223372036854775808x",
       R"(strconv.ParseInt: parsing "9223372036854775808x": value out of range)"},

      // Atoi: the plain form of a signed 64-bit number.
      {Parser::kAtoi, kPlain, 64, "1048576", "1048576"},
      {Parser::kAtoi, kPlain, 64, "+5", "5"},
      {Parser::kAtoi, kPlain, 64, "-5", "-5"},
      {Parser::kAtoi, kPlain, 64, "-9223372036854775808", "-9223372036854775808"},
      {Parser::kAtoi, kPlain, 64, "", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, " 5", R"(strconv.Atoi: parsing " 5": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "1MB", R"(strconv.Atoi: parsing "1MB": invalid syntax)"},
      {Parser::kAtoi, kPlain, 64, "99999999999999999999",
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message in this round, as the rows are otherwise
    // indistinguishable in the output.
    SCOPED_TRACE(c.text);
    auto [got, err] = ParseWith(c.parser, c.text, c.bits, c.form);
    EXPECT_EQ(got, c.want);
    // Error texts begin with "strconv." and a decimal number cannot, so the prefix tells the two
    // kinds of row apart. Successful rows must carry an empty error and skip the checks below.
    if (!c.want.starts_with("strconv.")) {
      EXPECT_FALSE(err);
      continue;
    }
    // Error rows end in one of two phrases, and this one picks ErrRange; the remaining rows end in
    // "invalid syntax" and expect ErrSyntax.
    const bool range = c.want.ends_with("value out of range");
    EXPECT_TRUE(Is(err, range ? ErrRange : ErrSyntax));
    // The opposite kind is checked as well, since an error that matched both would pass the line
    // above while leaving callers unable to tell a malformed number from one that is too large.
    EXPECT_FALSE(Is(err, range ? ErrSyntax : ErrRange));
  }
}

}  // namespace
}  // namespace base
