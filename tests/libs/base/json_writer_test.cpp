/*
 * Checks a streaming JSON writer and the functions beneath it that escape strings and reformat
 * existing JSON. Calls are chained in document order, and the writer adds commas, colons and, if
 * asked, line breaks and indentation. The finished text is read with str() or Take(). Values that
 * JSON cannot express are replaced by null, and embedded raw text is checked before it is
 * accepted, so the output stays well formed around it.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

// One document serves both the compact and the indented test. Its keys are out of alphabetical
// order to show that nothing sorts them, and it nests empty containers between other elements,
// where commas and line breaks are easiest to misplace.
void WriteSample(JsonWriter& w) {
  w.BeginObject()
      .Key("b")
      .Int(1)
      .Key("a")
      .BeginArray()
      .String("x")
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .BeginObject()
      .Key("k")
      .BeginArray()
      .Uint(2)
      .EndArray()
      .EndObject()
      .EndArray()
      .Key("c")
      .Double(0.1)
      .Key("e")
      .BeginObject()
      .EndObject()
      .EndObject();
}

TEST(JsonWriterTest, CompactKeepsKeyOrder) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"b":1,"a":["x",true,null,{},[],{"k":[2]}],"c":0.1,"e":{}})");
  EXPECT_TRUE(w.valid());
}

TEST(JsonWriterTest, IndentedAsMarshalIndent) {
  JsonWriter w(2);
  WriteSample(w);
  EXPECT_EQ(w.Take(), R"({
  "b": 1,
  "a": [
    "x",
    true,
    null,
    {},
    [],
    {
      "k": [
        2
      ]
    }
  ],
  "c": 0.1,
  "e": {}
})");
}

TEST(JsonWriterTest, EmptyTopLevelContainers) {
  JsonWriter object(2);
  // An empty container stays on one line even with indentation on, so the line break must wait
  // until a first element arrives.
  object.BeginObject().EndObject();
  EXPECT_EQ(object.str(), "{}");
  JsonWriter array(2);
  array.BeginArray().EndArray();
  EXPECT_EQ(array.str(), "[]");
}

TEST(JsonStringTest, EscapesAsGoEncodingJson) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\u00e9\u20ac\U0001F600\u0085", "\"\u00e9\u20ac\U0001F600\u0085\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},            // truncated U+2028
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xbc", R"("\ufffd\ufffd")"},            // overlong '<'
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.want);
    JsonWriter w;
    // Keys have to be escaped just as values are, so the same text is used for both.
    w.BeginObject().Key(c.text).String(c.text).EndObject();
    EXPECT_EQ(w.str(), "{" + c.want + ":" + c.want + "}");
  }
}

TEST(JsonWriterTest, NumbersAsGoWritesThem) {
  // Plain digits are used from 0.000001 up to below 1e21, so 1e20 is written out in full and 1e21
  // is not. Exponents carry no leading zero: 1e-7, not 1e-07. The digits are the shortest that
  // read back as the same double, and negative zero keeps its sign.
  const struct {
    double value;
    std::string want;
  } doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) {
    JsonWriter w;
    w.Double(c.value);
    EXPECT_EQ(w.str(), c.want);
  }
  JsonWriter w;
  // The extremes of both 64-bit types must come out digit for digit, which a detour through double
  // would not manage.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(0)
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,0,18446744073709551615]");
}

TEST(JsonWriterTest, RawIsCompactedOrReindented) {
  const std::string raw = " { \"a\" : [1, -2.5e3 ,{}, [ ]] ,\n \"b\":\"<x> \\u0041\\n\u2028\" } ";
  JsonWriter compact;
  compact.BeginArray().Raw(raw).Raw("true").EndArray();
  EXPECT_EQ(compact.str(), R"([{"a":[1,-2.5e3,{},[]],"b":"\u003cx\u003e \u0041\n\u2028"},true])");
  EXPECT_TRUE(compact.valid());

  JsonWriter indented(2);
  // Raw text takes its indentation from the current depth, so the members of "state" start at four
  // spaces instead of two.
  indented.BeginObject().Key("state").Raw(raw).Key("n").Raw(" 7 ").EndObject();
  EXPECT_EQ(indented.str(), R"({
  "state": {
    "a": [
      1,
      -2.5e3,
      {},
      []
    ],
    "b": "\u003cx\u003e \u0041\n\u2028"
  },
  "n": 7
})");
}

TEST(JsonWriterTest, InvalidRawBecomesNullAndMarksWriter) {
  JsonWriter w;
  // The broken text is replaced as a whole by null, so the following key still lands in a
  // well-formed object. Only valid() tells the caller that something was lost.
  w.BeginObject().Key("a").Raw("{\"x\":").Key("b").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"a":null,"b":1})");
  EXPECT_FALSE(w.valid());
}

TEST(ReformatJsonTest, RefusesInvalidJson) {
  for (std::string bad :
       {"",           " ",     "{",         "}",   "[1,]",      "[,1]",    "{\"a\"}",
        "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "01",  "-",         "1.",      ".5",
        "1e",         "+1",    "tru",       "nul", "\"abc",     "\"\\x\"", "\"\\u12G4\"",
        "\"a\nb\"",   "1 2",   "[1]]",      "[1}", "{\"a\":1]", "'a'"}) {
    // The output is filled beforehand to show that a refusal leaves it untouched, even when the
    // error lies at the very end, as in "[1]]".
    std::string out = "kept";
    EXPECT_FALSE(ReformatJson(bad, 0, out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

TEST(ReformatJsonTest, IndentsWithPrefixAndBoundsNesting) {
  std::string out;
  // The prefix follows each line break but does not precede the first line, so the caller can put
  // the result after text already on that line.
  ASSERT_TRUE(ReformatJson(R"({"a":[1,{"b":null}],"c":"<"})", 2, out, "> "));
  EXPECT_EQ(out,
            "{\n>   \"a\": [\n>     1,\n>     {\n>       \"b\": null\n>     }\n>   ],\n"
            ">   \"c\": \"<\"\n> }");

  out.clear();
  ASSERT_TRUE(ReformatJson(std::string(500, '[') + std::string(500, ']'), 0, out));
  EXPECT_EQ(out.size(), 1000u);
  out.clear();
  // This input is also unclosed and thus invalid in any case. The point is that a very deep
  // nesting is answered with false instead of exhausting the stack.
  EXPECT_FALSE(ReformatJson(std::string(200000, '['), 0, out));
}

}  // namespace
}  // namespace base
