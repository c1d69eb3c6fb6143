/*
 * Checks ReadCommandLine with a table of argument lists, each with the words, flag calls or error
 * text it should give. The flags under test write every call into one list, so the order of calls
 * and repeated flags are checked along with the values.
 */
#include "tools/common/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolldesk::tools::common {
namespace {

// When error is set, words is not compared, but calls still is.
struct Case {
  std::vector<std::string> args;
  std::vector<std::string> words;
  std::vector<std::string> calls;  // each flag's call as "name=value", or "name" without a value
  std::string error;               // empty when the command line reads
};

TEST(ReadCommandLineTest, SplitsWordsAndFlagsAsTheToolsWriteThem) {
  const std::vector<Case> cases = {
      {{"list"}, {"list"}, {}, ""},
      {{"-dir", "x", "show", "S"}, {"show", "S"}, {"dir=x"}, ""},
      {{"show", "--dir=y", "S"}, {"show", "S"}, {"dir=y"}, ""},
      {{"-dir="}, {}, {"dir="}, ""},
      {{"-dir", "-on"}, {}, {"dir=-on"}, ""},
      {{"-dir", "a", "--dir", "b"}, {}, {"dir=a", "dir=b"}, ""},
      {{"-on", "list"}, {"list"}, {"on"}, ""},
      {{"--on=false", "list"}, {"list"}, {"on=false"}, ""},
      {{"list", "--", "-dir", "x"}, {"list", "-dir", "x"}, {}, ""},
      {{"-", "list"}, {"-", "list"}, {}, ""},
      {{"-colour", "x"}, {}, {}, "flag provided but not defined: -colour"},
      {{"---dir", "x"}, {}, {}, "flag provided but not defined: --dir"},
      {{"list", "-dir"}, {}, {}, "flag needs an argument: -dir"},
      {{"-refuse", "x", "-dir", "y"}, {}, {"refuse=x"}, "refused x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> calls;
    const auto record = [&](std::string_view name) {
      // The name is captured by value because this function outlives the call of record; calls is
      // shared by reference between all flags of a case.
      return [&calls, name](std::optional<std::string_view> value) {
        calls.push_back(value ? std::string(name) + "=" + std::string(*value) : std::string(name));
        return base::Error();
      };
    };
    const std::vector<Flag> flags = {
        {"dir", true, record("dir")},
        {"on", false, record("on")},
        {"refuse", true,
         [&](std::optional<std::string_view> value) {
           // Read without a check, as this flag is declared to take a value.
           calls.push_back("refuse=" + std::string(*value));
           return base::Error::New("refused " + std::string(*value));
         }},
    };
    base::Result<std::vector<std::string>> words = ReadCommandLine(c.args, flags);
    // Compared for failing lines too: after "-refuse x" fails, "-dir y" must not have been called.
    EXPECT_EQ(calls, c.calls);
    if (c.error.empty()) {
      // ASSERT ends the test here, so the result is not dereferenced when it holds an error.
      ASSERT_TRUE(words) << words.error().text();
      EXPECT_EQ(*words, c.words);
    } else {
      ASSERT_FALSE(words);
      EXPECT_EQ(words.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tolldesk::tools::common
