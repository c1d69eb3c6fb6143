#include "clog/line_time.h"

#include <cstdint>

namespace clog {

void AppendLineTime(std::string& out, const base::Time& time) {
  // The text shows no fraction, so the second and the offset decide it whole.
  struct Last {
    int64_t second = INT64_MIN;
    int offset = 0;
    std::string text;
  };
  thread_local Last last;
  const int64_t second = time.Unix();
  const int offset = time.OffsetSeconds();
  if (second != last.second || offset != last.offset) {
    last.text = time.FormatRFC3339();
    last.second = second;
    last.offset = offset;
  }
  out += last.text;
}

}  // namespace clog
