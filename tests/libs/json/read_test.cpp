/*
 * Exercises the JSON readers through one recursive record: Decode parses a text and hands its root
 * to ReadSample, which picks a reader by key. The tests pin the values read, the exact error texts
 * and what a failed read leaves behind. The later ones check that decodes may nest or run on
 * several threads, and that a large document's memory is given back.
 */
#include "json/read.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

namespace json {
namespace {

// A small record with one field of each kind the readers support.
struct Sample {
  std::string text;
  bool flag = false;
  int64_t number = 0;
  uint32_t small = 0;
  uint64_t big = 0;
  base::Time at;
  std::vector<Sample> children;
};

// Fills only the fields whose keys occur, so the rest of out keeps its earlier values. ReadObject
// takes the name "Sample" for its error texts, as in "Sample.text".
base::Error ReadSample(const JsonValue& value, Sample& out) {
  return value.ReadObject("Sample", [&](const JsonValue& f) -> base::Error {
    if (f.KeyIs("text")) return f.Read(out.text);
    if (f.KeyIs("flag")) return f.Read(out.flag);
    if (f.KeyIs("number")) return f.Read(out.number);
    if (f.KeyIs("small")) return f.Read(out.small);
    if (f.KeyIs("big")) return f.Read(out.big);
    if (f.KeyIs("at")) return f.Read(out.at);
    // ReadSample is its own element reader, so children may nest.
    if (f.KeyIs("children")) return f.ReadList(out.children, ReadSample);
    // An empty error means success, so an unknown key is passed over together with its value.
    return {};
  });
}

base::Error Decode(std::string_view json, Sample& out) {
  return DecodeJson(json, [&](const JsonValue& v) { return ReadSample(v, out); });
}

TEST(JsonKeyMatchesTest, FoldsCaseIncludingTheTwoNonAsciiLetters) {
  EXPECT_TRUE(JsonKeyMatches("Config_URL", "config_url"));
  EXPECT_TRUE(JsonKeyMatches("ID", "id"));
  // The literal is split because 'e' is a hex digit and would otherwise be taken into the \xBF
  // escape.
  EXPECT_TRUE(
      JsonKeyMatches("\xC5\xBF"
                     "ession",
                     "session"));  // long s
  EXPECT_TRUE(
      JsonKeyMatches("\xE2\x84\xAA"
                     "ind",
                     "kind"));  // Kelvin sign
  EXPECT_FALSE(JsonKeyMatches("ids", "id"));
  EXPECT_FALSE(JsonKeyMatches("i", "id"));
  // Folding covers case, not accents: an e with an acute accent is not an e.
  EXPECT_FALSE(JsonKeyMatches("\xC3\xA9", "e"));
}

// The values for small and big are the largest that uint32_t and uint64_t hold, so a reader going
// through a signed or floating type would spoil big.
TEST(JsonReadTest, ReadsFieldsIgnoringCaseAndUnknownKeys) {
  Sample s;
  ASSERT_FALSE(Decode(R"({"TEXT":"a<b","Flag":true,"number":-5,"small":4294967295,
      "big":18446744073709551615,"at":"2024-03-01T10:00:00.5+03:00","unknown":{"x":[1,2]},
      "children":[{"text":"c"},null]})",
                      s));
  EXPECT_EQ(s.text, "a<b");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.number, -5);
  EXPECT_EQ(s.small, 4294967295u);
  EXPECT_EQ(s.big, 18446744073709551615u);
  EXPECT_EQ(s.at.OffsetSeconds(), 3 * 3600);
  EXPECT_EQ(s.at.FormatRFC3339Nano(), "2024-03-01T10:00:00.5+03:00");
  ASSERT_EQ(s.children.size(), 2u);
  EXPECT_EQ(s.children[0].text, "c");
  EXPECT_EQ(s.children[1].text, "");  // null element: a zero record
}

TEST(JsonReadTest, NullKeepsScalarsAndEmptiesLists) {
  Sample s;
  s.text = "kept";
  s.number = 7;
  // Two elements are put in first, so that the null has something to clear.
  s.children.resize(2);
  ASSERT_FALSE(Decode(R"({"text":null,"number":null,"at":null,"children":null})", s));
  EXPECT_EQ(s.text, "kept");
  EXPECT_EQ(s.number, 7);
  EXPECT_TRUE(s.children.empty());
  EXPECT_FALSE(Decode("null", s));
}

TEST(JsonReadTest, RejectsWrongTypesRangesAndBrokenDocuments) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A token of the wrong kind is reported by kind alone, but a number that does not fit is quoted:
  // 9223372036854775808 is one above the int64_t maximum, and 4294967296 one above that of
  // uint32_t. A bad list element is reported under the list's field with the element's type.
  const std::vector<Case> cases = {
      {R"({"text":1})", "json: cannot unmarshal number into field Sample.text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"number":"1"})", "json: cannot unmarshal string into field Sample.number of type int64"},
      {R"({"number":1.5})",
       "json: cannot unmarshal number 1.5 into field Sample.number of type int64"},
      {R"({"number":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.number of type int64"},
      {R"({"small":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Sample.small of type uint32"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into field Sample.small of type uint32"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field Sample.big of type uint64"},
      {R"({"at":5})", "json: cannot unmarshal number into field Sample.at of type time"},
      {R"({"children":{}})",
       "json: cannot unmarshal object into field Sample.children of type list"},
      {R"({"children":[1]})",
       "json: cannot unmarshal number into field Sample.children of type Sample"},
      {R"([])", "json: cannot unmarshal array into value of type Sample"},
  };
  for (const Case& c : cases) {
    Sample s;
    base::Error err = Decode(c.json, s);
    EXPECT_EQ(err.text(), c.error) << c.json;
  }
  for (std::string_view broken : {"", "{", R"({"text":"a"} x)", R"({"text":tru})", "{'a':1}"}) {
    Sample s;
    base::Error err = Decode(broken, s);
    ASSERT_TRUE(err) << broken;
    // Only the prefix is checked, as rfind from position 0 is a starts-with test; the rest of the
    // text is left open.
    EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
  }
  Sample s;
  base::Error err = Decode(R"({"at":"2024-13-01T00:00:00Z"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("json: cannot read field Sample.at as time: ", 0), 0u) << err.text();
}

// Fields are read in document order and the first error ends the reading: text is already stored,
// number fails, and flag is never reached.
TEST(JsonReadTest, FailureKeepsWhatWasReadBefore) {
  Sample s;
  EXPECT_TRUE(Decode(R"({"text":"first","number":"bad","flag":true})", s));
  EXPECT_EQ(s.text, "first");
  EXPECT_FALSE(s.flag);
}

// The inner decode runs to its end while the outer value is still unread. If the two shared a
// buffer, ReadSample would then find the inner document in v.
TEST(JsonReadTest, NestedDecodeOnTheSameThreadKeepsTheOuterDocument) {
  Sample outer;
  base::Error err = DecodeJson(R"({"text":"outer","number":3})", [&](const JsonValue& v) {
    Sample inner;
    EXPECT_FALSE(Decode(R"({"text":"inner"})", inner));
    EXPECT_EQ(inner.text, "inner");
    return ReadSample(v, outer);
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(outer.text, "outer");
  EXPECT_EQ(outer.number, 3);
}

TEST(JsonReadTest, ThreadsDecodeAtOnce) {
  std::vector<std::jthread> threads;
  // Each thread writes only its own element, and the vector never grows, so the counters need no
  // lock.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 200; ++i) {
        Sample s;
        // The ranges do not overlap (0 to 199, 1000 to 1199 and so on), so a number from another
        // thread's document would be noticed.
        std::string json = R"({"number":)" + std::to_string(t * 1000 + i) + "}";
        if (!Decode(json, s) && s.number == t * 1000 + i) ++good[t];
      }
    });
  }
  threads.clear();  // joins
  for (int count : good) EXPECT_EQ(count, 200);
}

// Bytes the C library's allocator has handed out and not taken back, counting the large blocks
// it maps of their own (a parser's buffers for a large document are such blocks).
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(JsonReadTest, LargeDocumentLeavesNoParserBuffersBehind) {
  // A megabyte of small objects, which a parser needs about fifteen megabytes to read.
  std::string json = R"({"children":[)";
  size_t count = 0;
  for (; json.size() < (1 << 20); ++count) json += R"({"number":1},)";
  // Overwrites the comma after the last object, which would make the array invalid.
  json.back() = ']';
  json += '}';
  Sample small;
  // This decode comes before the baseline, so that what a first use allocates and keeps does not
  // count as growth.
  ASSERT_FALSE(Decode(R"({"text":"small"})", small));

  const size_t before = HeapInUse();
  {
    Sample large;
    ASSERT_FALSE(Decode(json, large));
    EXPECT_EQ(large.children.size(), count);
  }
  // The inner scope has already freed the records, so only memory kept by the decoder could show,
  // with 256 KiB of slack. Adding to before avoids an unsigned subtraction that would wrap if the
  // heap had shrunk.
  EXPECT_LT(HeapInUse(), before + (256 << 10));
  ASSERT_FALSE(Decode(R"({"text":"again"})", small));
  EXPECT_EQ(small.text, "again");
}

}  // namespace
}  // namespace json
