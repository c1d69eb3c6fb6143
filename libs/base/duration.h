// Durations and their text form: "1h30m0s", "1.5s", "300ms", "0s".
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Reads a duration text: an optional sign, then one or more numbers with units ("1h30m",
// "1.5s", "-2m3.5s"). Units: h, m, s, ms, us, µs (U+00B5 and U+03BC), ns. "0" alone is zero;
// any other number without a unit, an unknown unit, an empty text or an overflow is an error
// of the form `time: invalid duration "<text>"` (or `time: unknown unit "u" in duration "<text>"`,
// `time: missing unit in duration "<text>"`).
Result<Duration> ParseDuration(std::string_view text);

// Writes a duration in the same form: "1h30m0s", "2m3.5s", "500ms", "1.234567ms", "0s",
// "-1.5s"; durations under one second in ms, µs (U+00B5) or ns.
std::string FormatDuration(Duration d);

}  // namespace base
