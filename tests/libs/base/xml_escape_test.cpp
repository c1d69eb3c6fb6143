#include "base/xml_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(XmlEscapeTest, Table) {
  struct Case {
    std::string text;
    std::string references;  // quotation marks as references
    std::string as_is;       // quotation marks as they are
  };
  const Case cases[] = {
      {"plain text 42", "plain text 42", "plain text 42"},
      {"<a> & b", "&lt;a&gt; &amp; b", "&lt;a&gt; &amp; b"},
      {R"(say "x" and 'y')", "say &#34;x&#34; and &#39;y&#39;", R"(say "x" and 'y')"},
      // Kept through a parser's normalisation of line ends and blanks.
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d", "a&#x9;b&#xA;c&#xD;d"},
      // Characters XML 1.0 cannot carry at all, not even as references.
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\x01\x1f\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD\x7f"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // U+FFFE
      // Invalid UTF-8, one replacement per bad byte.
      {"x\xff\xfey", "x\xEF\xBF\xBD\xEF\xBF\xBDy", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Other characters, also beyond the basic plane, as they are.
      {"ok \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\x85", "ok \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\x85",
       "ok \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "[";
    AppendXmlEscaped(out, c.text, XmlQuotes::kReferences);
    EXPECT_EQ(out, "[" + c.references);
    out.clear();
    AppendXmlEscaped(out, c.text, XmlQuotes::kAsIs);
    EXPECT_EQ(out, c.as_is);
  }
}

TEST(XmlEscapeTest, PlainTextIsPrintableAsciiWithoutMarkup) {
  struct Case {
    std::string text;
    bool references;  // plain when quotation marks become references
    bool as_is;       // plain when they stay as they are
  };
  const Case cases[] = {
      {"", true, true},
      {"plain text 42 ~", true, true},
      {R"(say "x" and 'y')", false, true},
      {"a & b", false, false},
      {"<", false, false},
      {">", false, false},
      {"a\tb", false, false},
      {"\x7f", true, true},  // written as it is
      {"ok \xE2\x9C\x93", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsXmlPlain(c.text, XmlQuotes::kReferences), c.references);
    EXPECT_EQ(IsXmlPlain(c.text, XmlQuotes::kAsIs), c.as_is);
    // Plain text is what the escaper leaves alone.
    std::string out;
    AppendXmlEscaped(out, c.text, XmlQuotes::kReferences);
    if (c.references) {
      EXPECT_EQ(out, c.text);
    }
  }
}

}  // namespace
}  // namespace base
