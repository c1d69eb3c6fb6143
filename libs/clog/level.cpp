/*
 * Converts between level names and Level values. Parsing ignores case and fails on unknown text,
 * while naming has a fallback and cannot fail.
 */
#include <string>

#include "base/strings.h"
#include "clog/clog.h"

namespace clog {

base::Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  // Both spellings are accepted, but LevelName gives only "warning", which parses back to the same
  // level.
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  // Quotes the text as given, not the lowered copy, so the user recognises it.
  return base::Fail(base::Error::New("not a valid log level: " + base::Quote(text)));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

}  // namespace clog
