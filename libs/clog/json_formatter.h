// JSON lines: one object per line with the fields plus "level", "msg" and "time" (and "func",
// "file" with caller reporting), keys in sorted order.
//
// Thread-safety: immutable; Format may be called from any thread.
#pragma once

#include <string>

#include "clog/logger.h"

namespace clog {

class JsonFormatter : public Formatter {
 public:
  std::string Format(const Line& line) const override;
};

}  // namespace clog
