/*
 * Checks Time, an instant that carries a UTC offset, largely by comparing whole output and error
 * texts with those Go writes. Text is read either by ParseRFC3339, which is strict and requires a
 * zone, or by ParseInLocal, which takes a Go layout and fills in a missing zone from the process's
 * TZ. Tests that depend on local time first set the zone through ScopedZone, as the result would
 * otherwise vary with the machine. Equality ignores the offset, so where the offset matters it is
 * checked by itself or through the formatted text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A Go layout is the reference time written in the wanted form; Z07:00 stands for a zone given as
// Z or as a signed offset.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// Sets the process's zone for one test and restores it afterwards. POSIX zone texts need no
// zone files.
class ScopedZone {
 public:
  // The old value is copied because setenv may invalidate the pointer that getenv returned. tzset
  // makes the C library read TZ again, and the change reaches the whole process, not just this
  // thread.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  // had_ tells a variable that was unset from one set to empty text, so each is put back as it
  // was.
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  // 719162 days of 86400 seconds lie between 0001-01-01 and 1970-01-01, so a default Time is far
  // from the Unix epoch.
  EXPECT_EQ(zero.Unix(), -62135596800);
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(TimeTest, ParsesAndWritesRFC3339) {
  const struct {
    std::string text;
    // Whole seconds rounded down, with nanos counted forward from them: one nanosecond before the
    // epoch is -1 and 999999999, not 0 and -1. The offset is already taken out, so 10:15 at +03:00
    // and 07:15Z both give 1709277300.
    int64_t unix_seconds;
    int nanos;
    int offset;
    std::string written;  // empty: the text itself
  } cases[] = {
      {"2024-03-01T10:15:00+03:00", 1709277300, 0, 10800, ""},
      {"2024-03-01T07:15:00Z", 1709277300, 0, 0, ""},
      {"2024-03-01T07:15:00+00:00", 1709277300, 0, 0, "2024-03-01T07:15:00Z"},
      {"2024-03-01T03:45:00.5-03:30", 1709277300, 500000000, -12600, ""},
      {"2024-03-01T07:15:00.123456789Z", 1709277300, 123456789, 0, ""},
      {"2024-03-01T07:15:00.100Z", 1709277300, 100000000, 0, "2024-03-01T07:15:00.1Z"},
      {"2024-03-01T07:15:00.000000000Z", 1709277300, 0, 0, "2024-03-01T07:15:00Z"},
      {"2024-03-01T07:15:00.1234567891Z", 1709277300, 123456789, 0,
       "2024-03-01T07:15:00.123456789Z"},
      {"2024-02-29T23:59:59+14:00", 1709200799, 0, 50400, ""},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, ""},
      {"0001-01-01T00:00:00.000000001Z", -62135596800, 1, 0, ""},
      {"0001-01-01T00:00:00+01:00", -62135600400, 0, 3600, ""},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, ""},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->Unix(), c.unix_seconds);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    // Different spellings of a time come back in one form: trailing zeros of the fraction go,
    // digits past the ninth are cut, and +00:00 becomes Z.
    EXPECT_EQ(t->FormatRFC3339Nano(), c.written.empty() ? c.text : c.written);
  }
}

// Both RFC 3339 texts, across the years 1 to 9999 and offsets either side of UTC, read back
// as the instant written (the whole-seconds one with its fraction cut off, not rounded) in the
// same offset.
TEST(TimeTest, RFC3339TextsReadBackAcrossTheYears) {
  EXPECT_EQ(Time::Date(2024, 3, 1, 7, 5, 9, 120000000, -12600).FormatRFC3339(),
            "2024-03-01T07:05:09-03:30");
  const int offsets[] = {0, 3600, -12600, 50400, -43200, 19800};
  const int nanos[] = {0, 1, 500000000, 120000000, 999999999};
  // Each step is 377 days less 377 seconds, so the date and the time of day both drift over about
  // 9,700 instants, each tried with 30 pairs of offset and fraction. The first instant at -12:00
  // falls in year 0000, which still fits four digits. The last lies about 102 days before the end
  // of 9999, so no offset carries it into year 10000.
  for (int64_t unix_seconds = -62135596800; unix_seconds < 253402300799;
       unix_seconds += 86399 * 377) {
    for (int offset : offsets) {
      for (int n : nanos) {
        const Time t = Time::Unix(unix_seconds, n).In(offset);
        const std::string nano = t.FormatRFC3339Nano();
        SCOPED_TRACE(nano);
        auto back = Time::ParseRFC3339(nano);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, t);
        EXPECT_EQ(back->OffsetSeconds(), offset);
        auto whole = Time::ParseRFC3339(t.FormatRFC3339());
        ASSERT_TRUE(whole.has_value()) << whole.error().text();
        EXPECT_EQ(*whole, Time::Unix(unix_seconds));
        EXPECT_EQ(whole->OffsetSeconds(), offset);
      }
    }
  }
}

// Years and offsets that RFC 3339 has no room for are still written, as Go writes them: years
// past four digits or before year 1 in full with their sign, offsets of 100 hours and more in
// full, an offset of less than a minute as "+00:00".
TEST(TimeTest, TimesOutsideRFC3339AreWrittenInFull) {
  // An offset of 360 hours is 15 days, which moves the epoch to 1970-01-16; its odd 30 seconds
  // move the clock to 00:09:30 but are missing from "+360:09". Likewise an offset of -1 second
  // sets the clock back by one second and is written as "+00:00". Such texts do not name the exact
  // instant any more.
  const struct {
    Time time;
    std::string nano;
    std::string whole;
  } cases[] = {
      {Time::Date(0, 1, 1, 0, 0, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time::Date(-1, 12, 31, 23, 59, 59, 5, 0), "-0001-12-31T23:59:59.000000005Z",
       "-0001-12-31T23:59:59Z"},
      {Time::Date(123456, 7, 8, 9, 10, 11, 0, 0), "123456-07-08T09:10:11Z",
       "123456-07-08T09:10:11Z"},
      {Time::Unix(0).In(360 * 3600 + 9 * 60 + 30), "1970-01-16T00:09:30+360:09",
       "1970-01-16T00:09:30+360:09"},
      {Time::Unix(0).In(-100 * 3600), "1969-12-27T20:00:00-100:00", "1969-12-27T20:00:00-100:00"},
      {Time::Unix(INT64_MAX / 2, 999999999).In(-1), "146138514283-06-19T07:45:02.999999999+00:00",
       "146138514283-06-19T07:45:02+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(c.time.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.time.FormatRFC3339(), c.whole);
  }
}

// A thread writes the date and time of the second it wrote last again without working them out:
// times of that second in other offsets, with other fractions or appended to other text must
// still come out whole and right, and so must the times written between them.
TEST(TimeTest, TimesOfTheSameSecondAreWrittenAlike) {
  const Time moscow = Time::Date(2024, 3, 1, 10, 15, 0, 120000000, 3 * 3600);
  const Time utc = Time::Date(2024, 3, 1, 10, 15, 0, 0, 0);  // the same civil second
  const Time next = moscow.Add(std::chrono::seconds(1));
  // The second round starts right after the year 123456 was written, so it meets a different
  // remembered second than the first round did. moscow and utc share their civil date and time but
  // are three hours apart as instants, so only the date and time may be reused; fraction and
  // offset have to be written afresh.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(moscow.FormatRFC3339Nano(), "2024-03-01T10:15:00.12+03:00");
    EXPECT_EQ(moscow.FormatRFC3339(), "2024-03-01T10:15:00+03:00");
    EXPECT_EQ(utc.FormatRFC3339Nano(), "2024-03-01T10:15:00Z");
    std::string line = "at ";
    utc.AppendRFC3339(line);
    EXPECT_EQ(line, "at 2024-03-01T10:15:00Z");
    EXPECT_EQ(next.FormatRFC3339Nano(), "2024-03-01T10:15:01.12+03:00");
    EXPECT_EQ(Time::Date(123456, 7, 8, 9, 10, 11, 0, 0).FormatRFC3339(), "123456-07-08T09:10:11Z");
  }
}

TEST(TimeTest, RefusesInvalidRFC3339WithGoTexts) {
  // The errors have three shapes. A mismatch names the layout and quotes the text left at the
  // element that failed, such as "3-01T10:15:00Z" against "01", though the short hour and the
  // comma are quoted alone. A number that reads well but is out of range names only its field.
  // Text left after a full match is quoted as extra.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {" 2024-03-01T10:15:00Z",
       R"(parsing time " 2024-03-01T10:15:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 2024-03-01T10:15:00Z" as "2006")"},
      {"01.03.2024 10:15",
       R"(parsing time "01.03.2024 10:15" as "2006-01-02T15:04:05Z07:00": cannot parse "01.03.2024 10:15" as "2006")"},
      {"2024-03-01T10:15:00",
       R"(parsing time "2024-03-01T10:15:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-03-01 10:15:00Z",
       R"(parsing time "2024-03-01 10:15:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:15:00Z" as "T")"},
      {"2024-03-01T10:15:00+0300",
       R"(parsing time "2024-03-01T10:15:00+0300" as "2006-01-02T15:04:05Z07:00": cannot parse "+0300" as "Z07:00")"},
      {"2024-03-01T10:15:00z",
       R"(parsing time "2024-03-01T10:15:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-03-01T1:15:00Z",
       R"(parsing time "2024-03-01T1:15:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1" as "15")"},
      {"2024-03-01T10:15:00,5Z",
       R"(parsing time "2024-03-01T10:15:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2024-3-01T10:15:00Z",
       R"(parsing time "2024-3-01T10:15:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-01T10:15:00Z" as "01")"},
      {"2024-03-01T10:15:00.Z",
       R"(parsing time "2024-03-01T10:15:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-03-00T00:00:00Z", R"(parsing time "2024-03-00T00:00:00Z": day out of range)"},
      {"2024-03-01T24:00:00Z", R"(parsing time "2024-03-01T24:00:00Z": hour out of range)"},
      {"2024-03-01T10:60:00Z", R"(parsing time "2024-03-01T10:60:00Z": minute out of range)"},
      {"2024-03-01T10:15:60Z", R"(parsing time "2024-03-01T10:15:60Z": second out of range)"},
      {"2024-03-01T10:15:00+24:00",
       R"(parsing time "2024-03-01T10:15:00+24:00": timezone hour out of range)"},
      {"2024-03-01T10:15:00-03:60",
       R"(parsing time "2024-03-01T10:15:00-03:60": timezone minute out of range)"},
      {"2024-03-01T10:15:00+25:00",
       R"(parsing time "2024-03-01T10:15:00+25:00": timezone hour out of range)"},
      {"2024-03-01T10:15:00Zjunk",
       R"(parsing time "2024-03-01T10:15:00Zjunk": extra text: "junk")"},
      {"2024-03-01T10:15:00Z\n", R"(parsing time "2024-03-01T10:15:00Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().text(), c.error);
  }
}

TEST(TimeTest, EqualityIgnoresOffset) {
  auto moscow = Time::ParseRFC3339("2024-03-01T10:15:00+03:00");
  auto utc = Time::ParseRFC3339("2024-03-01T07:15:00Z");
  // One nanosecond past utc, so Before and After must look beyond the whole seconds.
  auto later = Time::ParseRFC3339("2024-03-01T07:15:00.000000001Z");
  ASSERT_TRUE(moscow && utc && later);
  EXPECT_EQ(*moscow, *utc);
  EXPECT_TRUE(utc->Before(*later));
  EXPECT_TRUE(later->After(*moscow));
  EXPECT_EQ(moscow->Hour(), 10);
  EXPECT_EQ(utc->Hour(), 7);
  EXPECT_EQ(moscow->UTC().FormatRFC3339(), "2024-03-01T07:15:00Z");
  EXPECT_EQ(utc->In(-12600).FormatRFC3339(), "2024-03-01T03:45:00-03:30");
}

TEST(TimeTest, PartnerLayoutsReadLocalTimes) {
  // The sign in a POSIX zone text counts hours west of UTC, so "MSK-3" is three hours ahead, or
  // +03:00.
  ScopedZone zone("MSK-3");
  auto want = Time::ParseRFC3339("2024-03-01T10:15:00+03:00");
  ASSERT_TRUE(want.has_value());
  const struct {
    std::string_view layout;
    std::string text;
    int nanos;
  } cases[] = {
      {"2006-01-02T15:04:05", "2024-03-01T10:15:00", 0},
      {"2006-01-02T15:04:05", "2024-03-01T10:15:00.25", 250000000},
      {"2006-01-02 15:04:05", "2024-03-01 10:15:00", 0},
      {"2006-01-02 15:04:05", "2024-03-01   10:15:00", 0},  // a blank matches a run of blanks
      {"2006-01-02T15:04:05.999999999", "2024-03-01T10:15:00.5", 500000000},
      {"2006-01-02T15:04:05.999999999", "2024-03-01T10:15:00", 0},
      {"2006-01-02T15:04:05.000", "2024-03-01T10:15:00.120", 120000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto local = Time::ParseInLocal(c.layout, c.text);
    ASSERT_TRUE(local.has_value()) << local.error().text();
    // want has no fraction, so seconds and nanoseconds are compared apart instead of the two times
    // as a whole.
    EXPECT_EQ(local->Unix(), want->Unix());
    EXPECT_EQ(local->Nanosecond(), c.nanos);
    EXPECT_EQ(local->OffsetSeconds(), 10800);
  }
  // A zone in the text wins over the local zone.
  auto explicit_zone = Time::ParseInLocal(kRFC3339, "2024-03-01T07:15:00Z");
  ASSERT_TRUE(explicit_zone.has_value());
  EXPECT_EQ(*explicit_zone, *want);
  EXPECT_EQ(explicit_zone->OffsetSeconds(), 0);

  // The layout has no zone element, so the Z is left over and refused rather than read as UTC.
  auto wrong = Time::ParseInLocal("2006-01-02T15:04:05", "2024-03-01T10:15:00Z");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), R"(parsing time "2024-03-01T10:15:00Z": extra text: "Z")");
  // Zeros in a layout's fraction demand exactly that many digits, while nines accept a fraction of
  // another length or none. That is why ".5" passes under .999999999 above and fails here.
  auto short_fraction = Time::ParseInLocal("2006-01-02T15:04:05.000", "2024-03-01T10:15:00.5");
  ASSERT_FALSE(short_fraction.has_value());
  EXPECT_EQ(
      short_fraction.error().text(),
      R"(parsing time "2024-03-01T10:15:00.5" as "2006-01-02T15:04:05.000": cannot parse ".5" as ".000")");
}

// The partner forms are tried in order and a text that fits none fails with the error of the
// last, so that form's texts reach the partner and must stay Go's.
TEST(TimeTest, LastPartnerLayoutFailsWithGoTexts) {
  ScopedZone zone("UTC0");
  constexpr std::string_view kLayout = "2006-01-02T15:04:05.999999999";
  // Text that ends early is reported as "" against the layout piece expected next, such as "T"
  // after a bare date. A dot without digits is not a fraction, so it is left over as extra text.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05.999999999": cannot parse "" as "2006")"},
      {"2024-03-01",
       R"(parsing time "2024-03-01" as "2006-01-02T15:04:05.999999999": cannot parse "" as "T")"},
      {"2024-03-01T10:15",
       R"(parsing time "2024-03-01T10:15" as "2006-01-02T15:04:05.999999999": cannot parse "" as ":")"},
      {"2024-03-01 10:15:00",
       R"(parsing time "2024-03-01 10:15:00" as "2006-01-02T15:04:05.999999999": cannot parse " 10:15:00" as "T")"},
      {"2024-03-01T10:15:00Z", R"(parsing time "2024-03-01T10:15:00Z": extra text: "Z")"},
      {"2024-03-01T10:15:00.", R"(parsing time "2024-03-01T10:15:00.": extra text: ".")"},
      {"2024-02-30T10:15:00", R"(parsing time "2024-02-30T10:15:00": day out of range)"},
      {"2024-03-01T25:15:00", R"(parsing time "2024-03-01T25:15:00": hour out of range)"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseInLocal(kLayout, c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().text(), c.error);
  }
}

// Strict RFC 3339 refuses these (see above); the partner layouts read them as Go does.
TEST(TimeTest, PartnerLayoutsAreAsLenientAsGo) {
  // With the local offset at zero, texts that carry no zone are written back with a Z.
  ScopedZone zone("UTC0");
  const struct {
    std::string_view layout;
    std::string text;
    std::string want;
  } cases[] = {
      {"2006-01-02T15:04:05", "2024-03-01T1:15:00", "2024-03-01T01:15:00Z"},
      {"2006-01-02 15:04:05", "2024-03-01 1:15:00,5", "2024-03-01T01:15:00.5Z"},
      // Digits past the ninth are dropped, and a comma separates the fraction too.
      {"2006-01-02T15:04:05.999999999", "2024-03-01T10:15:00.1234567891",
       "2024-03-01T10:15:00.123456789Z"},
      {"2006-01-02T15:04:05.999999999", "2024-03-01T10:15:00,5", "2024-03-01T10:15:00.5Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseInLocal(c.layout, c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
  }
}

TEST(TimeTest, LocalZoneAcrossSummerTime) {
  // Standard time is +01:00 and summer time +02:00. Summer time runs from the last Sunday of March
  // at 02:00, the default hour, to the last Sunday of October at 03:00 summer time; in 2024 these
  // are 31 March and 27 October.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Time::Unix(1709277300).Local().FormatRFC3339(), "2024-03-01T08:15:00+01:00");
  EXPECT_EQ(Time::Unix(1719825300).Local().FormatRFC3339(), "2024-07-01T11:15:00+02:00");
  EXPECT_EQ(Time::Now().OffsetSeconds(), LocalOffsetAt(Time::Now()));

  // In the spring gap, 02:30 read at +01:00 is 01:30 UTC, which the zone then shows as 03:30 at
  // +02:00. In autumn 02:30 happens at 00:30 UTC and again at 01:30 UTC; the later one is wanted.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"2024-07-01 11:15:00", "2024-07-01T11:15:00+02:00"},
      // Skipped by the spring change: read with the offset before it, as Go does.
      {"2024-03-31 02:30:00", "2024-03-31T03:30:00+02:00"},
      // Repeated by the autumn change: the second (standard time) occurrence, as Go does.
      {"2024-10-27 02:30:00", "2024-10-27T02:30:00+01:00"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseInLocal("2006-01-02 15:04:05", c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->FormatRFC3339(), c.want) << c.text;
  }
}

TEST(TimeTest, DateNormalisesFields) {
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0, 0).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0, 0).FormatRFC3339(), "2024-02-29T00:00:00Z");
  // Carries run from the smallest field up: the nanoseconds add a second, making 62, which is 1
  // minute 2 seconds; 62 minutes are 1 hour 2 minutes; 26 hours are one day and 2 hours.
  EXPECT_EQ(Time::Date(2024, 1, 1, 25, 61, 61, 1000000001, 0).FormatRFC3339Nano(),
            "2024-01-02T02:02:02.000000001Z");
  // The borrow runs back through midnight and the year in civil time at +01:00, and the offset
  // stays as given.
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, -1, 3600).FormatRFC3339Nano(),
            "2023-12-31T23:59:59.999999999+01:00");
  const Time t = Time::Date(2024, 2, 29, 23, 30, 0, 0, 10800);
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 2);
  EXPECT_EQ(t.Day(), 29);
  EXPECT_EQ(t.UTC().Day(), 29);
  EXPECT_EQ(t.UTC().Hour(), 20);
  EXPECT_EQ(t.Minute(), 30);
  EXPECT_EQ(t.Second(), 0);
}

TEST(TimeTest, UnixConversionsAndArithmetic) {
  EXPECT_EQ(Time::Unix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  // Nanoseconds outside 0 to 999999999 are moved into the seconds: -1 borrows one, and 2500000000
  // on the next line adds two and leaves half a second.
  EXPECT_EQ(Time::Unix(0, -1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Unix(1, 2500000000).FormatRFC3339Nano(), "1970-01-01T00:00:03.5Z");
  const Time t = Time::Unix(1709277300, 123456789);
  EXPECT_EQ(t.UnixNano(), 1709277300123456789);
  EXPECT_EQ(t.UnixMilli(), 1709277300123);
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
  // Half a second after -1 is half a second before the epoch, hence -500 and not -1500.
  EXPECT_EQ(Time::Unix(-1, 500000000).UnixMilli(), -500);

  EXPECT_EQ(t.Add(hours(24)).FormatRFC3339Nano(), "2024-03-02T07:15:00.123456789Z");
  EXPECT_EQ(t.Add(-nanoseconds(123456790)).FormatRFC3339Nano(), "2024-03-01T07:14:59.999999999Z");
  EXPECT_EQ(t.Add(seconds(90)).Sub(t), seconds(90));
  EXPECT_EQ(t.Sub(t.Add(milliseconds(1))), -milliseconds(1));
  // Differences past the Duration range saturate.
  const Time far = Time::Date(9999, 1, 1, 0, 0, 0, 0, 0);
  // Nearly 9,998 years lie between the two times, more than a Duration holds, so the result stops
  // at the end of the range on the matching side instead of wrapping around.
  EXPECT_EQ(far.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(far), Duration::min());
}

TEST(TimeTest, RoundsAndTruncates) {
  const Time t = Time::Date(2024, 3, 1, 10, 15, 0, 500000000, -12600);
  // Exactly half a unit rounds up; one nanosecond less, as tried below, rounds down.
  EXPECT_EQ(t.Round(seconds(1)).FormatRFC3339Nano(), "2024-03-01T10:15:01-03:30");
  EXPECT_EQ(t.Truncate(seconds(1)).FormatRFC3339Nano(), "2024-03-01T10:15:00-03:30");
  EXPECT_EQ(t.Add(-nanoseconds(1)).Round(seconds(1)).FormatRFC3339Nano(),
            "2024-03-01T10:15:00-03:30");
  // 10:15:00.5 at -03:30 is 13:45:00.5 UTC, whose nearest hour is 14:00 UTC, shown as 10:30. With
  // such an offset, rounding to hours does not give a whole local hour.
  EXPECT_EQ(t.Round(hours(1)).FormatRFC3339(), "2024-03-01T10:30:00-03:30");  // whole UTC hour
  // A unit of zero or less leaves the time as it is, fraction included.
  EXPECT_EQ(t.Round(Duration{0}), t);
  EXPECT_EQ(t.Round(Duration{0}).Nanosecond(), 500000000);
  EXPECT_EQ(t.Truncate(-seconds(1)).Nanosecond(), 500000000);
  EXPECT_EQ(Time().Round(seconds(1)), Time());
  // Rounding up carries through every field into a five-digit year, which is written in full.
  EXPECT_EQ(Time::Date(9999, 12, 31, 23, 59, 59, 999999999, 0).Round(seconds(1)).FormatRFC3339(),
            "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace base
