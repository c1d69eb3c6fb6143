/*
 * Pins the exact bytes of the text and JSON formatters, the text form of field values and the
 * function names cut from signatures. MakeLine builds a Line with a fixed time, a test formats it,
 * and the result is compared as a whole, so a single changed blank or colour code fails. No logger
 * or output is involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "clog/json_formatter.h"
#include "clog/logger.h"
#include "clog/text_formatter.h"

namespace clog {
namespace {

// 14:07:09.123 at +03:00: the fraction must not show, the offset must.
const base::Time kTime = base::Time::Date(2024, 3, 5, 14, 7, 9, 123000000, 3 * 3600);

// The Line keeps a pointer to `fields`, so the map must outlive it; callers use named maps for
// that. The caller stays unset, which leaves caller reporting off unless a test fills it in.
Line MakeLine(Level level, std::string_view message, const Fields& fields) {
  Line line;
  line.level = level;
  line.time = kTime;
  line.message = message;
  line.fields = &fields;
  return line;
}

// Pads to the formatter's 44-character message column. It counts bytes, so messages with
// multi-byte characters need their blanks spelled out: "Grüße" would get 37 blanks here where 39
// are right. The message must not exceed `width`, since the unsigned subtraction would wrap and
// append would throw.
std::string Pad(std::string_view message, size_t width = 44) {
  std::string out(message);
  out.append(width - message.size(), ' ');
  return out;
}

TEST(TextFormatTest, GoldenLine) {
  const Fields fields = {{"guid", "cn1f0sbl3a9bg0c8s2kg"},
                         {"func", "api.usecase.CheckSession"},
                         {"card", "card 12"},
                         {"count", int64_t{3}}};
  // `false` keeps the timestamp; `true`, used in most text tests, drops it together with its
  // brackets.
  const std::string got =
      TextFormatter(false).Format(MakeLine(Level::kInfo, "session found", fields));
  // Fields come out sorted by key, not in the order given above. One blank follows the padded
  // message and one precedes each field, so two stand before the first.
  EXPECT_EQ(got, "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09+03:00] " + Pad("session found") + " " +
                     " \x1b[36mcard\x1b[0m=\"card 12\""
                     " \x1b[36mcount\x1b[0m=3"
                     " \x1b[36mfunc\x1b[0m=api.usecase.CheckSession"
                     " \x1b[36mguid\x1b[0m=cn1f0sbl3a9bg0c8s2kg\n");
}

TEST(TextFormatTest, LevelTagsAndColours) {
  struct Case {
    Level level;
    std::string prefix;
  };
  const Case cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  const Fields fields = {{"k", "v"}};
  for (const auto& c : cases) {
    const std::string got = TextFormatter(true).Format(MakeLine(c.level, "m", fields));
    // The key takes the level's colour too.
    const std::string colour = c.prefix.substr(0, c.prefix.find('m') + 1);
    // For panic, `colour` is the prefix cut after its first 'm', "\x1b[31m", which leaves out the
    // tag PANI.
    EXPECT_EQ(got, c.prefix + " " + Pad("m") + "  " + colour + "k\x1b[0m=v\n")
        << LevelName(c.level);
  }
}

TEST(TextFormatTest, MessagePaddingAndLineBreak) {
  const Fields none;
  // A single formatter serves all the cases, so nothing may carry over from one line to the next.
  TextFormatter f(true);
  // Without fields the padded message is followed by one blank.
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, "short\n", none)),
            "\x1b[36mINFO\x1b[0m " + Pad("short") + " \n");
  // Longer than the column of 44: the message is neither cut nor padded.
  const std::string long_message(50, 'x');
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, long_message, none)),
            "\x1b[36mINFO\x1b[0m " + long_message + " \n");
  // Characters, not bytes: "Grüße" is 5 characters in 7 bytes.
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, "Grüße", none)),
            "\x1b[36mINFO\x1b[0m Grüße" + std::string(39, ' ') + " \n");
  // Longer texts too, with characters of two to four bytes, some across eight-byte blocks:
  // 33 characters in 48 bytes, then exactly 44 characters (no padding) in 59 bytes.
  const std::string mixed = "Größenänderung über €uro 𝄞 日本語 ok";
  // 33 characters leave 44 - 33 = 11 blanks; counting the 48 bytes would leave none.
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, mixed, none)),
            "\x1b[36mINFO\x1b[0m " + mixed + std::string(11, ' ') + " \n");
  // The suffix adds 11 characters, blank included, which fills the column exactly.
  const std::string full = mixed + " eleven chr";
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, full, none)), "\x1b[36mINFO\x1b[0m " + full + " \n");
  // Only one final line break goes; inner ones stay.
  EXPECT_EQ(f.Format(MakeLine(Level::kInfo, "a\nb\n\n", none)),
            "\x1b[36mINFO\x1b[0m " + Pad("a\nb\n") + " \n");
}

TEST(TextFormatTest, ValueQuoting) {
  struct Case {
    FieldValue value;
    std::string text;
  };
  // Letters, digits and - . _ / @ ^ + stay bare. Any other character puts the value in quotes,
  // where quotes and line breaks are escaped. An empty value stays empty without quotes, and "ü"
  // is quoted although it is a letter.
  const Case cases[] = {
      {"plain", "plain"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"", ""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"ü", "\"ü\""},
      {"a:b", "\"a:b\""},
      // One byte to quote, at each place of a longer value's second four.
      {"abcd efgh", "\"abcd efgh\""},
      {"abcde:fgh", "\"abcde:fgh\""},
      {"abcdef,gh", "\"abcdef,gh\""},
      {"abcdefg=h", "\"abcdefg=h\""},
      {int64_t{-42}, "-42"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {true, "true"},
  };
  for (const auto& c : cases) {
    const Fields fields = {{"k", c.value}};
    const std::string got = TextFormatter(true).Format(MakeLine(Level::kInfo, "m", fields));
    EXPECT_EQ(got, "\x1b[36mINFO\x1b[0m " + Pad("m") + "  \x1b[36mk\x1b[0m=" + c.text + "\n")
        << c.text;
  }
}

TEST(TextFormatTest, CallerAndMovedFuncField) {
  const Fields fields = {{"func", "api.Check"}, {"foo", "1"}, {"a", "2"}};
  Line line = MakeLine(Level::kError, "failed", fields);
  // Setting the caller does two things: file, line and function go between the timestamp and the
  // message, and the user's "func" field is renamed so that it cannot be taken for the caller's.
  line.caller = Caller{"api::Usecase::Check", "/src/api/usecase.cpp", 42};
  const std::string got = TextFormatter(false).Format(line);
  // "fields.func" sorts under its new name: after "a", before "foo".
  EXPECT_EQ(got,
            "\x1b[31mERRO\x1b[0m[2024-03-05T14:07:09+03:00]/src/api/usecase.cpp:42 "
            "api::Usecase::Check() " +
                Pad("failed") + " " +
                " \x1b[31ma\x1b[0m=2"
                " \x1b[31mfields.func\x1b[0m=api.Check"
                " \x1b[31mfoo\x1b[0m=1\n");
}

TEST(JsonFormatTest, GoldenLineWithSortedKeys) {
  const Fields fields = {{"guid", "g1"},        {"func", "api.usecase.CheckSession"},
                         {"count", int64_t{3}}, {"ratio", 0.25},
                         {"ok", true},          {"html", "<a&b>"}};
  const std::string got =
      JsonFormatter().Format(MakeLine(Level::kWarning, "cost is \"high\"\n", fields));
  EXPECT_EQ(
      got,
      R"({"count":3,"func":"api.usecase.CheckSession","guid":"g1","html":"\u003ca\u0026b\u003e",)"
      R"("level":"warning","msg":"cost is \"high\"\n","ok":true,"ratio":0.25,)"
      R"("time":"2024-03-05T14:07:09+03:00"})"
      "\n");
}

TEST(JsonFormatTest, ClashingKeysMoveUnderFieldsPrefix) {
  // The first three names clash on every line, as the formatter writes those keys itself. No field
  // is lost: it moves to the prefixed name and is sorted by that.
  const Fields fields = {
      {"level", "x"}, {"msg", "y"}, {"time", "z"}, {"func", "api.Check"}, {"file", "f"}};
  // Without caller reporting "func" and "file" are ordinary fields.
  EXPECT_EQ(
      JsonFormatter().Format(MakeLine(Level::kInfo, "m", fields)),
      R"({"fields.level":"x","fields.msg":"y","fields.time":"z","file":"f","func":"api.Check",)"
      R"("level":"info","msg":"m","time":"2024-03-05T14:07:09+03:00"})"
      "\n");
  Line line = MakeLine(Level::kInfo, "m", fields);
  // Now "file" and "func" belong to the caller, with the line number joined to the path, so the
  // user's two fields move as well.
  line.caller = Caller{"api::Check", "/src/api.cpp", 7};
  EXPECT_EQ(
      JsonFormatter().Format(line),
      R"({"fields.file":"f","fields.func":"api.Check","fields.level":"x","fields.msg":"y",)"
      R"("fields.time":"z","file":"/src/api.cpp:7","func":"api::Check","level":"info","msg":"m",)"
      R"("time":"2024-03-05T14:07:09+03:00"})"
      "\n");
}

TEST(FieldTextTest, DefaultTextForms) {
  struct Case {
    FieldValue value;
    std::string text;
  };
  // Plain notation holds for 123456 and 0.0001, while 1234567 and 0.00001 switch to an exponent of
  // at least two digits. All seven digits of 1234567 survive, where printf's default %g would
  // round to 1.23457e+06.
  const Case cases[] = {
      {"text", "text"}, {int64_t{-7}, "-7"}, {true, "true"},       {false, "false"},
      {0.0, "0"},       {1.5, "1.5"},        {123456.0, "123456"}, {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},  {0.0001, "0.0001"},  {0.00001, "1e-05"},   {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldText(c.value), c.text);
}

TEST(CallerTest, FunctionNameDropsReturnTypeAndParameters) {
  struct Case {
    std::string_view signature, name;
  };
  // Cutting at the first blank or parenthesis would not do. The blank in `std::map<int, int>` is
  // inside the return type, and `(anonymous namespace)` has both a blank and parentheses but is
  // part of the name. For a lambda, the enclosing function is reported.
  const Case cases[] = {
      {"void tolldesk::api::Usecase::CheckSession(const base::Context&) const",
       "tolldesk::api::Usecase::CheckSession"},
      {"int main()", "main"},
      {"std::map<int, int> ns::Load(std::string_view)", "ns::Load"},
      {"void clog::{anonymous}::Run()", "clog::{anonymous}::Run"},
      {"void clog::(anonymous namespace)::Run(int)", "clog::(anonymous namespace)::Run"},
      {"ns::Worker::Start()::<lambda()>", "ns::Worker::Start"},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionName(c.signature), c.name) << c.signature;
}

}  // namespace
}  // namespace clog
