// Instants with the UTC offset they were read with, and their RFC 3339 text forms.
//
// Thread-safety: an immutable value; reading the local zone goes through localtime_r.
//
// A Time is an instant (seconds and nanoseconds since 0001-01-01T00:00:00Z) plus the offset
// from UTC, in seconds, in which it is shown. Two Times are equal when they name the same
// instant, whatever their offsets. The zero Time is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // Now, in the process's local zone.
  static Time Now();
  // The instant `unix_seconds` + `nanos` after 1970-01-01T00:00:00Z, shown in UTC.
  static Time Unix(int64_t unix_seconds, int64_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A civil date and time in the given offset (seconds east of UTC). Fields out of range are
  // normalised (month 13 is January of the next year, and so on).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanos,
                   int offset_seconds);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  int64_t Unix() const;      // seconds since 1970-01-01T00:00:00Z (floor)
  int64_t UnixNano() const;  // nanoseconds since 1970 (undefined outside about 1678..2262)
  int64_t UnixMilli() const;
  int Nanosecond() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in another offset; UTC(); the local zone's offset at that instant.
  Time In(int offset_seconds) const;
  Time UTC() const { return In(0); }
  Time Local() const;

  // Civil fields in the time's own offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  // Whether the year in the time's own offset is 0000 to 9999: only then do the texts below
  // have the form ParseRFC3339 reads back (others are written with the digits they need).
  bool HasFourDigitYear() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates at the Duration limits
  bool Before(const Time& other) const { return *this < other; }
  bool After(const Time& other) const { return *this > other; }

  // Rounded to the nearest multiple of `d` since the zero time (halves round up);
  // d <= 0 returns the time unchanged. Truncate rounds down.
  Time Round(Duration d) const;
  Time Truncate(Duration d) const;

  // "2006-01-02T15:04:05.999999999Z07:00": the fraction only when non-zero, without trailing
  // zeros; "Z" for a zero offset, otherwise "+hh:mm" / "-hh:mm".
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00": whole seconds, no fraction.
  std::string FormatRFC3339() const;
  // The same texts appended to `out`, for writers that build a larger text.
  void AppendRFC3339Nano(std::string& out) const;
  void AppendRFC3339(std::string& out) const;

  // Strict RFC 3339, as Go decodes JSON times: two-digit hours, an optional fraction after a
  // period, then "Z" or an offset of at most 23:59. The result keeps the offset it was read
  // with. As in Go, digits of the fraction past the ninth are read and dropped.
  static Result<Time> ParseRFC3339(std::string_view text);
  // Go's lenient ParseInLocation with time.Local, for a layout of Go's reference-time form with
  // the elements 2006 01 02 15 04 05 .000 .999 (any count of 0/9, also after a comma) Z07:00
  // -07:00 Z0700 -0700 Z07 -07 and MST; other layout text must match as it stands. A layout
  // without a zone element reads the time as a civil time of the local zone. As in Go, seconds
  // ("05") not followed by a fraction element in the layout also take a fraction in the text, a
  // blank in the layout matches any run of blanks, and MST reads "UTC", "GMT" or an
  // abbreviation of three to five capitals (the local zone's own abbreviations give its offset,
  // others read as UTC).
  static Result<Time> ParseInLocal(std::string_view layout, std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  constexpr Time(int64_t seconds, int32_t nanos, int32_t offset)
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0..999999999
  int32_t offset_ = 0;   // seconds east of UTC
};

// The local zone's offset from UTC, in seconds, at the given instant.
int LocalOffsetAt(const Time& t);

}  // namespace base
