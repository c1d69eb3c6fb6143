#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(QuoteTest, EscapesAsGoQuote) {
  const struct {
    // A std::string holds its length, which the case with a leading zero byte needs: built from
    // the bare literal, the text would end before its first byte.
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII text stays, also marks and characters outside the BMP.
      {"h\u00e9llo, \u043c\u0438\u0440 \u2713 \u20ac",
       "\"h\u00e9llo, \u043c\u0438\u0440 \u2713 \u20ac\""},
      {"e\u0301", "\"e\u0301\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      // Invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate, past U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Non-printable characters that are valid UTF-8.
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.want;
}

// Works on bytes, not characters: the two bytes of U+00B5 give \xc2\xb5, and a newline gives \x0a
// where Quote writes \n. The byte 0x7F comes through unchanged.
TEST(QuoteBytesTest, EscapesEveryByteOutsidePrintableASCII) {
  EXPECT_EQ(QuoteBytes("1\u00b5s"), R"("1\xc2\xb5s")");
  EXPECT_EQ(QuoteBytes("a\"b\\\n\x7f"), "\"a\\\"b\\\\\\x0a\x7f\"");
}

TEST(EscapeUnprintableTest, EscapesWhatATerminalWouldNotShowAsText) {
  const struct {
    std::string text;
    // When set, newline and tab pass through while a carriage return is still written as \x0d;
    // when clear, all three are escaped.
    bool keep_layout;
    std::string want;
  } cases[] = {
      {"S-1 \u00e9\U0001F600", false, "S-1 \u00e9\U0001F600"},
      {"a\x01\x1b[2Jb\x7f", false, "a\\x01\\x1b[2Jb\\x7f"},
      {"\xff\xc3", false, "\\xff\\xc3"},
      {"a\u200bb\u00a0c\U000E0001", false, "a\\u200bb\\u00a0c\\ue0001"},
      {"line\n\tnext\r", false, "line\\x0a\\x09next\\x0d"},
      {"line\n\tnext\r", true, "line\n\tnext\\x0d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeUnprintable(c.text, c.keep_layout), c.want) << QuoteBytes(c.text);
  }
}

TEST(FormatListTest, WritesGoListText) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // The empty last element adds only its separator, and elements are not quoted, so the list can't
  // be recovered from the text.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpace) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \n", "a b"},
      {"\u00a0\u3000x\u2029", "x"},
      {"\u0085\u1680\u2000\u200a\u2028\u202f\u205fx y\u0085", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is a format character
      {"\ufeffx", "\ufeffx"},
      {" \xff ", "\xff"},
      {"x\xa0", "x\xa0"},  // a lone continuation byte is not U+00A0
      {"x\x80\x80\x80", "x\x80\x80\x80"},
      {"5\r\n", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << Quote(c.text);
}

TEST(Utf8Test, DecodesAndValidates) {
  // Starts at a width no decoding gives, so the 0 expected for empty input proves that DecodeRune
  // wrote it.
  size_t width = 9;
  EXPECT_EQ(DecodeRune("", &width), U'\uFFFD');
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(DecodeRune("\u00e9x", &width), U'\u00e9');
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(DecodeRune("\U0010FFFF", &width), U'\U0010FFFF');
  EXPECT_EQ(width, 4u);
  // Each bad sequence decodes to U+FFFD with width 1, so a caller can step one byte and go on;
  // empty input gives width 0 instead.
  for (std::string bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                          "\xe2\x82", "\xf8\x88\x80\x80\x80"}) {
    EXPECT_EQ(DecodeRune(bad, &width), U'\uFFFD') << Quote(bad);
    EXPECT_EQ(width, 1u) << Quote(bad);
    EXPECT_FALSE(IsValidUTF8("ok" + bad)) << Quote(bad);
  }
  EXPECT_TRUE(IsValidUTF8("plain \u00e9\u20ac\U0001F600"));

  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600");
  out.clear();
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(CaseTest, FoldsASCIIOnly) {
  EXPECT_EQ(ToLower("Parking_Cash \u00c9"), "parking_cash \u00c9");
  EXPECT_TRUE(EqualFold("UTF-8", "utf-8"));
  EXPECT_FALSE(EqualFold("utf-8", "utf-16"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  // The bytes beside the letters are no letters, and bytes past ASCII have no case.
  EXPECT_EQ(ToLower("@AZ[`az{\xc3\x89"), "@az[`az{\xc3\x89");
  // '@' (0x40) and '`' (0x60) differ just in bit 0x20, as 'A' and 'a' do, so folding by that bit
  // without a letter check would make them equal. The same holds for '[' and '{', and for the
  // bytes 0x89 and 0xA9 below.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(EqualFold("Content-LENGTH", "content-length"));
}

TEST(CaseTest, UpperCasesUnicodeByTheSimpleMappings) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"ff01-abc@z", "FF01-ABC@Z"},
      {"caf\u00e9", "CAF\u00c9"},
      // No one-letter upper case: it stays.
      {"stra\u00dfe", "STRA\u00dfE"},
      // Digraphs, the lower and the title case one, both to the upper case one.
      {"\u01c6\u01c5\u01c4", "\u01c4\u01c4\u01c4"},
      {"\u0430\u0431\u0432 \u03c3\u03c2 \u00b5", "\u0410\u0411\u0412 \u03a3\u03a3 \u039c"},
      // Lengths change: dotless i (two bytes) becomes I, U+2C65 (three) becomes U+023A (two).
      {"\u0131\u2c65", "I\u023a"},
      // Outside the basic plane.
      {"\U00010428", "\U00010400"},
      // Already upper case, uncased, and U+FFFD itself.
      {"\u00c9\u4e2d\U0001F600\uFFFD", "\u00c9\u4e2d\U0001F600\uFFFD"},
      // Bytes that are not UTF-8 stay, and the letters beside them are still cased.
      {"a\xff\u00e9\xc3", "A\xff\u00c9\xc3"},
      {"\xc0\xaf"
       "b\xed\xa0\x80",
       "\xc0\xaf"
       "B\xed\xa0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUpper(c.text), c.want) << Quote(c.text);
}

}  // namespace
}  // namespace base
