#include "base/time.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace base {
namespace {

__extension__ typedef __int128 Int128;

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = (1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400) * 86400LL;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

Civil CivilFromUnix(int64_t unix_seconds) {
  const int64_t days = FloorDiv(unix_seconds, kSecondsPerDay);
  const int64_t sod = unix_seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod % 3600 / 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Moves whole multiples of `base` from lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    const int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// Unix seconds of a civil time read in UTC, normalising fields out of range as Go's Date does.
int64_t UnixFromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                      int64_t second, int64_t& nanos) {
  int64_t m = month - 1;
  Norm(year, m, 12);
  Norm(second, nanos, kNanosPerSecond);
  Norm(minute, second, 60);
  Norm(hour, minute, 60);
  Norm(day, hour, 24);
  const int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

void EnsureTzset() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

// The local zone's offset and abbreviation at the given Unix second.
int LocalOffsetAtUnix(int64_t unix_seconds, std::string* abbreviation = nullptr) {
  EnsureTzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  if (abbreviation != nullptr && tm.tm_zone != nullptr) *abbreviation = tm.tm_zone;
  return static_cast<int>(tm.tm_gmtoff);
}

// The instant of a civil time of the local zone, looked up the way Go's Date does for a
// location: the offset in effect at the civil time taken as UTC, corrected once when that
// offset leads across a zone transition.
int64_t UnixFromLocalCivil(int64_t civil_as_utc) {
  const int first = LocalOffsetAtUnix(civil_as_utc);
  if (first == 0) return civil_as_utc;
  const int second = LocalOffsetAtUnix(civil_as_utc - first);
  return civil_as_utc - second;
}

// Writes `value` in decimal at `p`, zero-padded to at least `width` digits after any sign, and
// returns the position after it; room for 21 characters (a sign and 20 digits) is needed.
char* PutInt(char* p, int64_t value, int width) {
  uint64_t u = static_cast<uint64_t>(value);
  if (value < 0) {
    *p++ = '-';
    u = uint64_t{0} - u;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Two digits, for the fields of a civil time and of an offset (0 to 99).
char* PutTwo(char* p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// ---- Layouts ----
//
// Ours, not absl::ParseTime or strptime: the partner times must be read with Go's leniency (a
// one-digit hour, runs of blanks, comma fractions), RFC 3339 with Go's strictness, and both fail
// with Go's error texts ("parsing time ... as ...: cannot parse ... as ..."), which partners see
// in their answers.

enum class Std {
  kNone,
  kLongYear,        // 2006
  kZeroMonth,       // 01
  kZeroDay,         // 02
  kHour,            // 15
  kZeroMinute,      // 04
  kZeroSecond,      // 05
  kFracSecond0,     // .000
  kFracSecond9,     // .999
  kISO8601TZ,       // Z0700
  kISO8601ColonTZ,  // Z07:00
  kISO8601ShortTZ,  // Z07
  kNumTZ,           // -0700
  kNumColonTZ,      // -07:00
  kNumShortTZ,      // -07
  kTZ,              // MST
};

struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view element;  // the layout text of the element
  std::string_view suffix;
  int frac_digits = 0;
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

Chunk MakeChunk(std::string_view layout, size_t i, size_t len, Std std, int frac_digits = 0) {
  Chunk c;
  c.prefix = layout.substr(0, i);
  c.std = std;
  c.element = layout.substr(i, len);
  c.suffix = layout.substr(i + len);
  c.frac_digits = frac_digits;
  return c;
}

// Finds the first layout element, as Go's nextStdChunk does for the supported subset.
Chunk NextChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'M':
        if (rest.starts_with("MST")) return MakeChunk(layout, i, 3, Std::kTZ);
        break;
      case '0':
        if (rest.starts_with("01")) return MakeChunk(layout, i, 2, Std::kZeroMonth);
        if (rest.starts_with("02")) return MakeChunk(layout, i, 2, Std::kZeroDay);
        if (rest.starts_with("04")) return MakeChunk(layout, i, 2, Std::kZeroMinute);
        if (rest.starts_with("05")) return MakeChunk(layout, i, 2, Std::kZeroSecond);
        break;
      case '1':
        if (rest.starts_with("15")) return MakeChunk(layout, i, 2, Std::kHour);
        break;
      case '2':
        if (rest.starts_with("2006")) return MakeChunk(layout, i, 4, Std::kLongYear);
        break;
      case 'Z':
        if (rest.starts_with("Z07:00")) return MakeChunk(layout, i, 6, Std::kISO8601ColonTZ);
        if (rest.starts_with("Z0700")) return MakeChunk(layout, i, 5, Std::kISO8601TZ);
        if (rest.starts_with("Z07")) return MakeChunk(layout, i, 3, Std::kISO8601ShortTZ);
        break;
      case '-':
        if (rest.starts_with("-07:00")) return MakeChunk(layout, i, 6, Std::kNumColonTZ);
        if (rest.starts_with("-0700")) return MakeChunk(layout, i, 5, Std::kNumTZ);
        if (rest.starts_with("-07")) return MakeChunk(layout, i, 3, Std::kNumShortTZ);
        break;
      case '.':
      case ',':
        if (rest.size() > 1 && (rest[1] == '0' || rest[1] == '9')) {
          const char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction.
          if (!IsDigitAt(rest, j)) {
            return MakeChunk(layout, i, j, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9,
                             static_cast<int>(j - 1));
          }
        }
        break;
      default: break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

// ---- Parsing ----

Error ParseError(std::string_view layout, std::string_view value, std::string_view element,
                 std::string_view value_element) {
  return Error::New("parsing time " + QuoteBytes(value) + " as " + QuoteBytes(layout) +
                    ": cannot parse " + QuoteBytes(value_element) + " as " + QuoteBytes(element));
}

// Go's ParseError with a message writes only the value and the message.
Error ParseMessage(std::string_view value, std::string_view message) {
  return Error::New("parsing time " + QuoteBytes(value) + std::string(message));
}

bool IsCommaOrPeriod(char c) { return c == '.' || c == ','; }

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Removes the literal `prefix` from `value`; a blank in the prefix matches any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The nanoseconds of a fraction "<sep><digits>" of `n` bytes; digits past the ninth are
// dropped.
bool ParseNanoseconds(std::string_view value, size_t n, int& nanos) {
  if (!IsCommaOrPeriod(value[0])) return false;
  if (n > 10) n = 10;
  const std::string_view digits = value.substr(1, n - 1);
  if (!AllDigits(digits)) return false;
  int ns = 0;
  for (char c : digits) ns = ns * 10 + (c - '0');
  for (size_t i = n; i < 10; ++i) ns *= 10;
  nanos = ns;
  return true;
}

// Length of a zone abbreviation at the start of `value`, or 0.
size_t ZoneNameLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("GMT")) return 3;
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') {
    ++upper;
  }
  switch (upper) {
    case 3: return 3;
    case 4: return value[3] == 'T' ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// The local zone's offset for an abbreviation, looked for at the instant and half a year
// around it so that both the standard and the summer name are found.
bool LocalOffsetForName(std::string_view name, int64_t unix_seconds, int& offset) {
  static constexpr int64_t kProbes[] = {0, -182 * kSecondsPerDay, 182 * kSecondsPerDay};
  for (int64_t delta : kProbes) {
    std::string abbreviation;
    const int off = LocalOffsetAtUnix(unix_seconds + delta, &abbreviation);
    if (abbreviation == name) {
      offset = off;
      return true;
    }
  }
  return false;
}

enum class ParseMode { kLocal, kRFC3339 };

Result<Time> ParseLayout(std::string_view layout, std::string_view value, ParseMode mode) {
  const std::string_view alayout = layout;
  const std::string_view avalue = value;
  const bool strict = mode == ParseMode::kRFC3339;
  int64_t year = 0;
  int month = -1;
  int day = -1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  bool zone_utc = false;
  bool has_offset = false;
  int zone_offset = 0;
  std::string_view zone_name;

  for (;;) {
    const Chunk chunk = NextChunk(layout);
    if (!Skip(value, chunk.prefix)) {
      return Fail(ParseError(alayout, avalue, chunk.prefix, value));
    }
    if (chunk.std == Std::kNone) {
      if (!value.empty()) {
        return Fail(ParseMessage(avalue, ": extra text: " + QuoteBytes(value)));
      }
      break;
    }
    layout = chunk.suffix;
    const std::string_view hold = value;
    const char* range_error = nullptr;
    bool ok = true;
    switch (chunk.std) {
      case Std::kLongYear:
        if (value.size() < 4 || !AllDigits(value.substr(0, 4))) {
          ok = false;
          break;
        }
        year = 0;
        for (char ch : value.substr(0, 4)) year = year * 10 + (ch - '0');
        value.remove_prefix(4);
        break;
      case Std::kZeroMonth:
        ok = GetNum(value, true, month);
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case Std::kZeroDay:
        // The day is checked against the month once everything is read.
        ok = GetNum(value, true, day);
        break;
      case Std::kHour:
        ok = GetNum(value, strict, hour);
        if (ok && hour >= 24) range_error = "hour";
        if (!ok && strict && IsDigitAt(value, 0)) {
          return Fail(ParseError(alayout, avalue, chunk.element, value.substr(0, 1)));
        }
        break;
      case Std::kZeroMinute:
        ok = GetNum(value, true, minute);
        if (ok && minute >= 60) range_error = "minute";
        break;
      case Std::kZeroSecond: {
        ok = GetNum(value, true, second);
        if (!ok) break;
        if (second >= 60) {
          range_error = "second";
          break;
        }
        // RFC 3339 separates the fraction with a period only.
        if (strict && value.size() >= 2 && value[0] == ',' && IsDigitAt(value, 1)) {
          return Fail(ParseError(alayout, avalue, ".", ","));
        }
        // A fraction in the text is read even when the layout has none after the seconds.
        if (value.size() >= 2 && IsCommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          const Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nanos);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kFracSecond0: {
        const size_t n = 1 + static_cast<size_t>(chunk.frac_digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, n, nanos);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || !IsCommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) {
          break;  // the fraction is optional
        }
        size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanoseconds(value, n, nanos);
        value.remove_prefix(n);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ShortTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ:
      case Std::kNumShortTZ: {
        const bool iso = chunk.std == Std::kISO8601TZ || chunk.std == Std::kISO8601ColonTZ ||
                         chunk.std == Std::kISO8601ShortTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_utc = true;
          break;
        }
        std::string_view hours_text;
        std::string_view minutes_text = "00";
        if (chunk.std == Std::kISO8601ColonTZ || chunk.std == Std::kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          hours_text = value.substr(1, 2);
          minutes_text = value.substr(4, 2);
        } else if (chunk.std == Std::kISO8601ShortTZ || chunk.std == Std::kNumShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          hours_text = value.substr(1, 2);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          hours_text = value.substr(1, 2);
          minutes_text = value.substr(3, 2);
        }
        const char sign = value[0];
        int hh = 0;
        int mm = 0;
        ok = GetNum(hours_text, true, hh) && GetNum(minutes_text, true, mm) &&
             (sign == '+' || sign == '-');
        if (!ok) break;
        value.remove_prefix(
            chunk.std == Std::kISO8601ColonTZ || chunk.std == Std::kNumColonTZ
                ? 6
                : (chunk.std == Std::kISO8601ShortTZ || chunk.std == Std::kNumShortTZ ? 3 : 5));
        // Offsets of 24 hours or 60 minutes occur in the wild and are accepted, except in
        // strict RFC 3339.
        if (strict && (hh > 23 || mm > 59)) {
          return Fail(ParseMessage(
              avalue, hh > 23 ? ": timezone hour out of range" : ": timezone minute out of range"));
        }
        if (hh > 24) range_error = "time zone offset hour";
        if (mm > 60) range_error = "time zone offset minute";
        zone_offset = (hh * 60 + mm) * 60;
        if (sign == '-') zone_offset = -zone_offset;
        has_offset = true;
        break;
      }
      case Std::kTZ: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          zone_utc = true;
          break;
        }
        const size_t n = ZoneNameLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kNone: break;
    }
    if (range_error != nullptr) {
      return Fail(ParseMessage(avalue, std::string(": ") + range_error + " out of range"));
    }
    if (!ok) return Fail(ParseError(alayout, avalue, chunk.element, hold));
  }

  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseMessage(avalue, ": day out of range"));

  int64_t ns = nanos;
  const int64_t civil = UnixFromCivil(year, month, day, hour, minute, second, ns);
  if (zone_utc) return Time::Unix(civil, ns);
  if (has_offset) return Time::Unix(civil - zone_offset, ns).In(zone_offset);
  if (!zone_name.empty()) {
    int offset = 0;
    if (zone_name != "GMT" && LocalOffsetForName(zone_name, civil, offset)) {
      return Time::Unix(civil - offset, ns).In(offset);
    }
    return Time::Unix(civil, ns);
  }
  // A layout without a zone element reads a civil time of the local zone (the RFC 3339 layout
  // always has one).
  return Time::Unix(UnixFromLocalCivil(civil), ns).Local();
}

// The form nearly every stored and sent time has, read without the layout machinery:
// "YYYY-MM-DDTHH:MM:SS", an optional fraction after a period, then "Z" or "+hh:mm"/"-hh:mm",
// every field in range. Gives nothing for any other text, which ParseLayout then reads (or
// refuses, with Go's reason); what it gives is what ParseLayout gives for the same text.
std::optional<Time> ParsePlainRFC3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  const auto digit = [&](size_t i) { return static_cast<unsigned>(s[i]) - '0'; };
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (digit(i) > 9) return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto two = [&](size_t i) { return static_cast<int>(digit(i) * 10 + digit(i + 1)); };
  const int year = two(0) * 100 + two(2);
  const int month = two(5);
  const int day = two(8);
  const int hour = two(11);
  const int minute = two(14);
  const int second = two(17);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (day < 1 || day > DaysIn(month, year)) return std::nullopt;

  size_t i = 19;
  int nanos = 0;
  if (s[i] == '.') {
    const size_t first = ++i;
    while (i < s.size() && digit(i) <= 9) ++i;
    if (i == first) return std::nullopt;
    // Nine digits are kept; those past them are read and dropped.
    for (size_t k = first; k < first + 9; ++k) nanos = nanos * 10 + (k < i ? digit(k) : 0);
  }
  if (i == s.size()) return std::nullopt;
  int offset = 0;  // "Z"
  if (s[i] != 'Z' || i + 1 != s.size()) {
    if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || s[i + 3] != ':' || digit(i + 1) > 9 ||
        digit(i + 2) > 9 || digit(i + 4) > 9 || digit(i + 5) > 9) {
      return std::nullopt;
    }
    const int hh = two(i + 1);
    const int mm = two(i + 4);
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (hh * 60 + mm) * 60;
  }
  return Time::Date(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace

Time Time::Now() {
  const Time now = FromSystem(std::chrono::system_clock::now());
  // The zone's offset is looked up once a minute per thread: zone changes take effect on a
  // whole minute, and each lookup takes the C library's zone lock, which every thread writing
  // log lines would otherwise contend for.
  thread_local int64_t cached_minute = INT64_MIN;
  thread_local int cached_offset = 0;
  const int64_t unix = now.Unix();
  const int64_t minute = unix / 60 - (unix % 60 < 0 ? 1 : 0);
  if (minute != cached_minute) {
    cached_offset = LocalOffsetAtUnix(unix);
    cached_minute = minute;
  }
  return now.In(cached_offset);
}

Time Time::Unix(int64_t unix_seconds, int64_t nanos) {
  Norm(unix_seconds, nanos, kNanosPerSecond);
  return Time(unix_seconds + kUnixToInternal, static_cast<int32_t>(nanos), 0);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanos,
                int offset_seconds) {
  int64_t ns = nanos;
  const int64_t civil = UnixFromCivil(year, month, day, hour, minute, second, ns);
  return Unix(civil - offset_seconds, ns).In(offset_seconds);
}

int64_t Time::Unix() const { return seconds_ - kUnixToInternal; }

int64_t Time::UnixNano() const {
  // Wraps outside the representable years, as Go's does, without undefined behaviour.
  const uint64_t ns = static_cast<uint64_t>(Unix()) * static_cast<uint64_t>(kNanosPerSecond) +
                      static_cast<uint64_t>(nanos_);
  return static_cast<int64_t>(ns);
}

int64_t Time::UnixMilli() const { return Unix() * 1000 + nanos_ / 1000000; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  Int128 ns = static_cast<Int128>(Unix()) * kNanosPerSecond + nanos_;
  if (ns > INT64_MAX) ns = INT64_MAX;
  if (ns < INT64_MIN) ns = INT64_MIN;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

Time Time::In(int offset_seconds) const { return Time(seconds_, nanos_, offset_seconds); }

Time Time::Local() const { return In(LocalOffsetAt(*this)); }

int Time::Year() const { return static_cast<int>(CivilFromUnix(Unix() + offset_).year); }
int Time::Month() const { return CivilFromUnix(Unix() + offset_).month; }
int Time::Day() const { return CivilFromUnix(Unix() + offset_).day; }
int Time::Hour() const { return CivilFromUnix(Unix() + offset_).hour; }
int Time::Minute() const { return CivilFromUnix(Unix() + offset_).minute; }
int Time::Second() const { return CivilFromUnix(Unix() + offset_).second; }

bool Time::HasFourDigitYear() const {
  const int64_t year = CivilFromUnix(Unix() + offset_).year;
  return year >= 0 && year <= 9999;
}

Time Time::Add(Duration d) const {
  int64_t seconds = seconds_ + d.count() / kNanosPerSecond;
  int64_t nanos = nanos_ + d.count() % kNanosPerSecond;
  Norm(seconds, nanos, kNanosPerSecond);
  return Time(seconds, static_cast<int32_t>(nanos), offset_);
}

Duration Time::Sub(const Time& other) const {
  const Int128 ns =
      static_cast<Int128>(seconds_ - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  if (ns > INT64_MAX) return Duration::max();
  if (ns < INT64_MIN) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

namespace {

// Nanoseconds since the zero time modulo d, never negative.
int64_t Remainder(int64_t seconds, int32_t nanos, Duration d) {
  const Int128 total = static_cast<Int128>(seconds) * kNanosPerSecond + nanos;
  Int128 r = total % d.count();
  if (r < 0) r += d.count();
  return static_cast<int64_t>(r);
}

}  // namespace

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  const int64_t r = Remainder(seconds_, nanos_, d);
  // r < d - r, written so that it cannot overflow.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count())) {
    return Add(Duration(-r));
  }
  return Add(Duration(d.count() - r));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  return Add(Duration(-Remainder(seconds_, nanos_, d)));
}

namespace {

// "+hh:mm" or "-hh:mm"; an offset with seconds loses them, as in Go.
char* PutOffset(char* p, int offset) {
  int zone = offset / 60;
  if (zone < 0) {
    *p++ = '-';
    zone = -zone;
  } else {
    *p++ = '+';
  }
  p = PutInt(p, zone / 60, 2);
  *p++ = ':';
  return PutTwo(p, zone % 60);
}

// The fraction of a second after a period, without trailing zeros; nothing when it is zero.
char* PutFraction(char* p, int nanos) {
  if (nanos == 0) return p;
  char text[9];
  int ns = nanos;
  for (int i = 8; i >= 0; --i) {
    text[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int n = 9;
  while (n > 0 && text[n - 1] == '0') --n;
  if (n == 0) return p;
  *p++ = '.';
  for (int i = 0; i < n; ++i) *p++ = text[i];
  return p;
}

// "YYYY-MM-DDTHH:MM:SS" of the civil time `local_unix`, the year padded to four digits and as
// long as it needs to be past them.
char* PutDateTime(char* p, int64_t local_unix) {
  const Civil c = CivilFromUnix(local_unix);
  if (c.year >= 0 && c.year <= 9999) {
    p = PutTwo(p, static_cast<int>(c.year / 100));
    p = PutTwo(p, static_cast<int>(c.year % 100));
  } else {
    p = PutInt(p, c.year, 4);
  }
  *p++ = '-';
  p = PutTwo(p, c.month);
  *p++ = '-';
  p = PutTwo(p, c.day);
  *p++ = 'T';
  p = PutTwo(p, c.hour);
  *p++ = ':';
  p = PutTwo(p, c.minute);
  *p++ = ':';
  return PutTwo(p, c.second);
}

// The longest text AppendRFC3339Text writes: a year of up to 20 characters, the fields, a period
// and nine digits of fraction, and an offset whose hours may run to six digits.
constexpr size_t kMaxRFC3339Bytes = 64;

// The civil time `local_unix` (the instant shifted by `offset`) in RFC 3339, with the fraction
// of a second when asked for, appended to `out`.
void AppendRFC3339Text(std::string& out, int64_t local_unix, int nanos, int offset,
                       bool with_fraction) {
  // Most times written are the present one, many in the same second (the log lines and the
  // answer of one request), so each thread keeps the date and time of the last second it wrote.
  constexpr size_t kDateTimeBytes = 19;  // a four-digit year
  thread_local int64_t cached_second = std::numeric_limits<int64_t>::min();
  thread_local char cached_text[kDateTimeBytes];
  const size_t at = out.size();
  out.resize_and_overwrite(at + kMaxRFC3339Bytes, [&](char* buf, size_t) {
    char* p = buf + at;
    if (local_unix == cached_second) {
      std::memcpy(p, cached_text, kDateTimeBytes);
      p += kDateTimeBytes;
    } else {
      char* end = PutDateTime(p, local_unix);
      if (static_cast<size_t>(end - p) == kDateTimeBytes && *p != '-') {
        std::memcpy(cached_text, p, kDateTimeBytes);
        cached_second = local_unix;
      }
      p = end;
    }
    if (with_fraction) p = PutFraction(p, nanos);
    if (offset == 0) {
      *p++ = 'Z';
    } else {
      p = PutOffset(p, offset);
    }
    return static_cast<size_t>(p - buf);
  });
}

}  // namespace

void Time::AppendRFC3339Nano(std::string& out) const {
  AppendRFC3339Text(out, Unix() + offset_, nanos_, offset_, true);
}

void Time::AppendRFC3339(std::string& out) const {
  AppendRFC3339Text(out, Unix() + offset_, nanos_, offset_, false);
}

std::string Time::FormatRFC3339Nano() const {
  std::string text;
  AppendRFC3339Nano(text);
  return text;
}

std::string Time::FormatRFC3339() const {
  std::string text;
  AppendRFC3339(text);
  return text;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  if (std::optional<Time> plain = ParsePlainRFC3339(text)) return *plain;
  return ParseLayout(kRFC3339, text, ParseMode::kRFC3339);
}

Result<Time> Time::ParseInLocal(std::string_view layout, std::string_view text) {
  return ParseLayout(layout, text, ParseMode::kLocal);
}

int LocalOffsetAt(const Time& t) { return LocalOffsetAtUnix(t.Unix()); }

}  // namespace base
