/*
 * Pins down how flags and times in partner XML are read and written: which spellings are accepted,
 * what they mean and how failures are worded. The time tests share a fixed local zone, three hours
 * ahead of UTC, so texts without an offset have one definite meaning.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "services/api/controller/partner_xml/values.h"
#include "services/api/local_zone.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

TEST(ValuesTest, Flags) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", " true\n"}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(ParseBool(t));
    EXPECT_TRUE(*ParseBool(t));
  }
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False", "\tfalse "}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(ParseBool(f));
    EXPECT_FALSE(*ParseBool(f));
  }
  // Space around a flag is ignored, and an empty text means false, yet a lone space is refused.
  // Mixed case such as "tRUE" is no flag.
  for (const char* bad : {"yes", "no", "tRUE", "2", " ", "on"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBool(bad));
  }
  EXPECT_EQ(ParseBool("yes").error().text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

class TimeTest : public testing::LocalZoneTest {};

TEST_F(TimeTest, EveryFormReadsInLocalZone) {
  // 07:15 UTC is 10:15 in the local zone, so a text without an offset must say 10:15 to mean this
  // instant, and one with -03:00 must say 04:15.
  const base::Time instant = base::Time::Date(2024, 3, 1, 7, 15, 0, 0, 0);
  struct Case {
    std::string text;
    base::Time want;
  };
  const Case cases[] = {
      {"2024-03-01T10:15:00+03:00", instant},
      {"2024-03-01T07:15:00Z", instant},
      {"2024-03-01T10:15:00", instant},
      {"2024-03-01 10:15:00", instant},
      {"2024-03-01T10:15:00.5", instant.Add(std::chrono::milliseconds(500))},
      {"2024-03-01T10:15:00.123456789", instant.Add(std::chrono::nanoseconds(123456789))},
      {"2024-03-01 10:15:00.25", instant.Add(std::chrono::milliseconds(250))},
      {"2024-03-01T04:15:00-03:00", instant},
      {"2024-03-01T07:15:00.5Z", instant.Add(std::chrono::milliseconds(500))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::Time> t = ParseTime(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(t->OffsetSeconds(), kOffset);  // shown in the service's zone
  }
}

TEST_F(TimeTest, TextsThatAreNoTimeFail) {
  // Unlike flags, times are not trimmed. Also refused are days that do not exist, such as February
  // 30, a time without seconds, and a decimal point with no digits after it.
  for (const char* text :
       {"", " 2024-03-01T10:15:00", "2024-03-01T10:15:00 ", "01.03.2024 10:15", "2024-03-01",
        "2024-3-1T10:15:00", "2024-03-01T10:15", "2024-03-01t10:15:00Z", "2024-02-30T10:15:00",
        "2024-03-01T25:15:00", "2024-03-01T10:15:00+3", "2024-03-01T10:15:00.Z"}) {
    SCOPED_TRACE(text);
    base::Result<base::Time> t = ParseTime(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("parsing time ")) << t.error().text();
  }
}

TEST_F(TimeTest, FailureNamesTheLastFormTried) {
  // The forms are tried in turn and only the last failure is reported, whichever form the text
  // resembled.
  EXPECT_EQ(ParseTime("01.03.2024 10:15").error().text(),
            "parsing time \"01.03.2024 10:15\" as \"2006-01-02T15:04:05.999999999\": cannot parse "
            "\"01.03.2024 10:15\" as \"2006\"");
}

TEST_F(TimeTest, WrittenInItsOwnOffset) {
  // An unset time is written as the first instant of year 1, not as an empty text.
  EXPECT_EQ(FormatTime(base::Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(base::Time::Date(2024, 3, 1, 10, 15, 0, 0, kOffset)),
            "2024-03-01T10:15:00+03:00");
  EXPECT_EQ(FormatTime(base::Time::Date(2024, 3, 1, 7, 15, 0, 500000000, 0)),
            "2024-03-01T07:15:00.5Z");
  // A text without an offset comes back with the local one, and trailing zeros of the fraction are
  // dropped: .120 becomes .12.
  EXPECT_EQ(FormatTime(*ParseTime("2024-03-01 10:15:00.120")), "2024-03-01T10:15:00.12+03:00");
}

}  // namespace
}  // namespace tolldesk::api::controller::partner_xml
