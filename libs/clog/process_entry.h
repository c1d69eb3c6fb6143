// The process-wide state of the logging library: the default level and the entry used when a
// context carries none.
//
// Thread-safety: all functions may be called from any thread; replacing the entry is atomic,
// so a reader sees either the old or the new one whole.
#pragma once

#include "clog/clog.h"

namespace clog {

// The process-wide entry, built with the default logger on first use.
LogEntry ProcessEntry();
void SetProcessEntry(LogEntry entry);

}  // namespace clog
