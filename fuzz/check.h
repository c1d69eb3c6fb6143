// Property checks inside fuzz targets. A failed check prints what it found and aborts, which
// libFuzzer reports as a crash (saving the input) and the corpus replay as a failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/time.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n%s\n", file, line, condition,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when RFC 3339 can write the time as it is shown: its years run from 0000 to 9999, and a
// time read in year 0 or 9999 and shown in the local zone may fall in year -1 or 10000, which
// would be written with a sign or a fifth digit that no time form reads.
inline bool Rfc3339Writable(const base::Time& t) { return t.Year() >= 0 && t.Year() <= 9999; }

// True when every character of `text` is one XML can carry, so that an XML writer keeps the
// text as it is (ours writes U+FFFD for the others) and an XML reader may have produced it.
inline bool XmlSafe(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text.substr(i), &width);
    if (r == 0xFFFD && width == 1) return false;
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
    i += width;
  }
  return true;
}

}  // namespace fuzz

// `detail` (a std::string expression) is evaluated only when the check fails.
#define FUZZ_CHECK(condition, detail)                                         \
  do {                                                                        \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
