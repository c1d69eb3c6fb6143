/*
 * Checks that ConstantTimeEqual takes length as well as content into account, so a prefix, an
 * extension or a single differing byte makes two values unequal.
 */
#include "auth/constant_time.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace auth {
namespace {

TEST(ConstantTimeEqualTest, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view given;
    std::string_view expected;
    bool equal;
  };
  // The last row's explicit length 8 keeps the NUL in the view; a comparison ending at NUL would
  // wrongly match it.
  const Case cases[] = {
      {"partner", "partner", true},
      {"", "", true},
      {"partne", "partner", false},
      {"partners", "partner", false},
      {"", "partner", false},
      {"partner", "", false},
      {"Partner", "partner", false},
      {"partnes", "partner", false},
      {std::string_view("partner\0", 8), "partner", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.given, c.expected), c.equal)
        << testing::PrintToString(std::string(c.given)) << " "
        << testing::PrintToString(std::string(c.expected));
  }
}

}  // namespace
}  // namespace auth
