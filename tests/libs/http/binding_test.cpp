/*
 * Pins how a Content-Type selects a body kind, how refusals read as text, and how an error becomes
 * an XML document. The expected strings are exact, so a change of wording or escaping fails here.
 */
#include "http/binding.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace http {
namespace {

TEST(BindingTest, KindOfBodyByTheStartOfTheContentType) {
  struct Case {
    std::string content_type;
    BodyKind kind;
  };
  const Case cases[] = {
      {"application/json", BodyKind::kJson},
      {"application/json; charset=UTF-8", BodyKind::kJson},
      {"application/xml", BodyKind::kXml},
      {"text/xml; charset=utf-8", BodyKind::kXml},
      {"application/x-www-form-urlencoded", BodyKind::kForm},
      {"multipart/form-data; boundary=x", BodyKind::kForm},
      {"", BodyKind::kUnsupported},
      {"text/plain", BodyKind::kUnsupported},
      {"Application/JSON", BodyKind::kUnsupported},  // compared as written
      {" application/json", BodyKind::kUnsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOfBody(c.content_type), c.kind) << c.content_type;
  }
}

TEST(BindingTest, RefusalTexts) {
  const base::Error cause = base::Error::New("bad number");
  base::Error plain = BadRequest(cause);
  EXPECT_EQ(plain.text(), "code=400, message=bad number");
  EXPECT_TRUE(base::Is(plain, cause));
  // With two arguments the given text becomes the message and the cause's text moves behind
  // "internal="; base::Is must find the cause in both forms.
  base::Error internal = BadRequest("Syntax error: line=2", cause);
  EXPECT_EQ(internal.text(), "code=400, message=Syntax error: line=2, internal=bad number");
  EXPECT_TRUE(base::Is(internal, cause));
  EXPECT_EQ(ErrUnsupportedMediaType.text(), "code=415, message=Unsupported Media Type");
}

TEST(BindingTest, ErrorDocumentHoldsAnyTextWellFormed) {
  const std::string_view quoted = R"(message=expected <message> but have "msg" & 'x')";
  EXPECT_EQ(ErrorDocument(quoted, base::XmlQuotes::kAsIs),
            R"(<string>message=expected &lt;message&gt; but have "msg" &amp; 'x'</string>)");
  // Only the two quote characters differ between the modes; &, < and > are escaped in both.
  EXPECT_EQ(ErrorDocument(quoted, base::XmlQuotes::kReferences),
            "<string>message=expected &lt;message&gt; but have &#34;msg&#34; &amp; &#39;x&#39;"
            "</string>");
  // The explicit length of 24 keeps the closing NUL in the text. Parsed back, 0x01, the stray 0xff
  // and the NUL each read as U+FFFD, while the carriage return survives, which a raw CR LF would
  // not, since the parser turns it into LF.
  const std::string text = std::string("line\r\nbreak\ttab \x01 \xff end\0", 24);
  pugi::xml_document doc;
  const std::string document = ErrorDocument(text, base::XmlQuotes::kAsIs);
  ASSERT_TRUE(doc.load_buffer(document.data(), document.size())) << document;
  EXPECT_STREQ(doc.document_element().name(), "string");
  EXPECT_EQ(std::string(doc.document_element().text().get()),
            "line\r\nbreak\ttab \xEF\xBF\xBD \xEF\xBF\xBD end\xEF\xBF\xBD");
}

}  // namespace
}  // namespace http
