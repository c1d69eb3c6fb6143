// The shape check that runs before an XML tree is built.
#include "base/xml_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string Nested(int depth, std::string_view inner = "") {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += inner;
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

std::string Siblings(size_t n) {
  std::string doc = "<r>";
  for (size_t i = 1; i < n; ++i) doc += "<b/>";
  return doc + "</r>";
}

TEST(XmlShapeTest, CountsDepthElementsAndAttributesAsAParserWould) {
  const XmlShapeLimits limits{.max_depth = 4, .max_nodes = 10};
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"at the depth limit", Nested(4), ""},
      {"past the depth limit", Nested(5), "nested deeper than 4 levels"},
      {"self-closing at the limit", Nested(3, "<b/>"), ""},
      {"self-closing past the limit", Nested(4, "<b />"), "nested deeper than 4 levels"},
      {"at the element limit", Siblings(10), ""},
      {"past the element limit", Siblings(11), "more than 10 elements and attributes"},
      {"attributes count", "<r a='1' b=\"2\"><x c='=' d=\"3\"/><y/><y/><y/><y/></r>", ""},
      {"past the limit with attributes",
       "<r a='1' b='2'><x c='3' d='4' e='5'/><y/><y/><y/><y/></r>",
       "more than 10 elements and attributes"},
      {"siblings do not nest", "<r><a></a><a></a><a></a><a></a><a></a></r>", ""},
      // What looks like tags inside these is text, not elements.
      {"comment", "<r><!-- <a><a><a><a><a> --></r>", ""},
      {"cdata", "<r><![CDATA[<a><a><a><a><a>]]></r>", ""},
      {"processing instruction", "<?xml version=\"1.0\"?><?pi <a><a><a><a><a>?><r/>", ""},
      {"quoted attribute", "<r x=\"><a><a><a><a><a>\" y='/>'></r>", ""},
      {"a quote inside the other quotes opens nothing", "<r a=\"it's\">" + Nested(4) + "</r>",
       "nested deeper than 4 levels"},
      {"long text between tags", Nested(4, std::string(40, 'x') + "<b/>"),
       "nested deeper than 4 levels"},
      {"declaration with subset", "<!DOCTYPE r [<!ENTITY e \"<a><a><a><a><a>\">]><r/>", ""},
      // Unterminated constructs stop the count; the parser refuses them afterwards.
      {"unterminated comment", "<r><!-- <a><a><a><a><a>", ""},
      {"unterminated tag", Nested(4) + "<a", ""},
      {"unterminated quoted value", "<r x=\"<a><a><a><a><a>", ""},
      {"stray end tags do not lower the count below zero", "</a></a>" + Nested(5), "nested deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckXmlShape(c.doc, limits);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_EQ(err.text().rfind("xml: ", 0), 0u) << err.text();
    }
  }
}

}  // namespace
}  // namespace base
