/*
 * Checks the text form of durations in both directions with tables of inputs: reading accepted
 * texts, refusing bad ones with an exact message, and writing the canonical form. The writing test
 * also reads its expected text back, which ties the two functions together. The tables reach both
 * ends of the 64-bit nanosecond range, where overflow has to be caught.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A leading sign covers the whole sum, so "-2m3.5s" is -(120s + 3.5s) = -123.5s. The largest value
// is 9223372036854775807ns, or 2562047h47m16.854775807s. The smallest has a magnitude one greater,
// which is valid only with the minus sign, so the limit depends on the sign.
TEST(ParseDurationTest, ReadsNumbersWithUnits) {
  const struct {
    std::string text;
    Duration want;
  } cases[] = {
      {"0", Duration{0}},
      {"-0", Duration{0}},
      {"+0", Duration{0}},
      {"0s", Duration{0}},
      {"10m", minutes(10)},
      {"90s", seconds(90)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"300ms", milliseconds(300)},
      {"-2m3.5s", -(minutes(2) + milliseconds(3500))},
      {"+5s", seconds(5)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},  // micro sign
      {"1\u03bcs", microseconds(1)},  // Greek mu
      {"100ns", nanoseconds(100)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"1.0000000001s", seconds(1)},  // below a nanosecond is dropped
      {"0.5h", minutes(30)},
      {"1.000000000000000000000001h", hours(1)},
      {"9223372036854775807ns", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
    // Raw nanosecond counts are compared, so a failure prints two plain integers.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// A unit runs up to the next digit or dot, which is why "1h 30m" reports the unit "h " and "1e3s"
// reports "e". The message quotes the complete input, with control and non-ASCII bytes written as
// \x and two hex digits. Overflow gets the general "invalid duration" text: 3000000h is above the
// limit of about 2562047h.
TEST(ParseDurationTest, RefusesWithGoTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"900", R"(time: missing unit in duration "900")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text << " read as " << d->count();
    EXPECT_EQ(d.error().text(), c.error);
  }
}

// Below one second a single unit is used with a fraction, so 1100ns becomes 1.1µs. From one second
// up the form is hours, minutes and seconds, and lower parts stay even when zero: 100 hours is
// "100h0m0s".
TEST(FormatDurationTest, WritesGoForm) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(500), "500ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {minutes(10), "10m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {hours(100), "100h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    // The round trip must be exact to the nanosecond, including Duration::min(), whose magnitude
    // has no positive counterpart.
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace base
