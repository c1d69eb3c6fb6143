// Text lines for terminals: coloured four-letter level, time, caller, padded message and the
// fields sorted by key.
//
// Thread-safety: immutable; Format may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "clog/logger.h"

namespace clog {

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool disable_timestamp) : disable_timestamp_(disable_timestamp) {}
  std::string Format(const Line& line) const override;

 private:
  const bool disable_timestamp_;
};

// A field value as text lines show it: as it stands when it holds only ASCII letters, digits
// and - . / @ ^ _ +; otherwise double-quoted with escapes.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace clog
