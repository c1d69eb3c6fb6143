// The time of a log line in text, as base::Time::FormatRFC3339 writes it.
//
// Thread-safety: may be called from any thread; each thread keeps the text of the last second
// it wrote, as lines come many to a second.
#pragma once

#include <string>

#include "base/time.h"

namespace clog {

void AppendLineTime(std::string& out, const base::Time& time);

}  // namespace clog
