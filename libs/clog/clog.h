// The service's structured logging.
//
// Code never holds a logger of its own: it takes the current entry from its call context with
// `Entry(ctx)`, adds the field "func" naming itself and logs:
//
//   clog::Entry(ctx).WithField("func", "api.usecase.CheckSession").Errorf("request error: {}",
//   err.text());
//
// An entry is an immutable value (a logger plus fields); adding a field makes a new entry, so
// entries and the contexts that carry them may be shared freely between threads. A line is
// written with one write call, so lines from many threads never interleave.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "clog/fields.h"

namespace clog {

// Most to least severe; a logger writes a line when line level <= logger level.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace", in any letter case.
// Anything else, numerals included, is an error `not a valid log level: "<text>"`.
base::Result<Level> ParseLevel(std::string_view text);
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The value in its default text form ("%v").
std::string FieldText(const FieldValue& value);

class Logger;
struct Line;

// A format string checked at compile time that also records where the call was written, so
// that caller reporting can name the calling function without changing the call syntax.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, fmt::string_view>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), loc(where) {}
  // For texts known only at run time (fmt::runtime(text)).
  FormatAt(fmt::basic_runtime<char> text,
           std::source_location where = std::source_location::current())
      : format(text), loc(where) {}

  fmt::format_string<Args...> format;
  std::source_location loc;
};
template <typename... Args>
using FormatString = FormatAt<std::type_identity_t<Args>...>;

// An entry: a logger and the fields that every line written through it carries.
class LogEntry {
 public:
  LogEntry WithField(std::string key, FieldValue value) const;
  LogEntry WithFields(std::vector<std::pair<std::string, FieldValue>> fields) const;

  // The level of the entry's logger.
  Level level() const;
  bool Enabled(Level level) const;

  // Writes one line when the logger's level allows it.
  void Log(Level level, std::string_view message,
           std::source_location loc = std::source_location::current()) const;

  template <typename... Args>
  void Logf(Level level, FormatString<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      // Without arguments and braces the text is the message as it stands.
      const fmt::string_view format = f.format;
      const std::string_view text(format.data(), format.size());
      if (text.find('{') == std::string_view::npos && text.find('}') == std::string_view::npos) {
        Log(level, text, f.loc);
        return;
      }
    }
    // Formatted on the stack: most messages fit the buffer, so a line costs no allocation here.
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), f.format, std::forward<Args>(args)...);
    Log(level, std::string_view(message.data(), message.size()), f.loc);
  }
  template <typename... Args>
  void Tracef(FormatString<Args...> f, Args&&... a) const {
    Logf(Level::kTrace, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Debugf(FormatString<Args...> f, Args&&... a) const {
    Logf(Level::kDebug, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Infof(FormatString<Args...> f, Args&&... a) const {
    Logf(Level::kInfo, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Warnf(FormatString<Args...> f, Args&&... a) const {
    Logf(Level::kWarning, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  void Errorf(FormatString<Args...> f, Args&&... a) const {
    Logf(Level::kError, f, std::forward<Args>(a)...);
  }

  const Fields& fields() const;
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  // `fields` may be null: no fields.
  LogEntry(std::shared_ptr<Logger> logger,
           std::shared_ptr<const std::map<std::string, FieldValue>> fields);

 private:
  // The fields of an entry and what keeps their values alive; see entry.cpp.
  struct Node;

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Node> node_;  // null: no fields
};

// The `logger` section of the service configuration.
struct GraylogConfig {
  std::string connect;                        // host:port of the GELF UDP input
  std::map<std::string, std::string> fields;  // sent with every message
};
struct LokiConfig {
  std::string connect;  // push URL
  base::Duration batch_wait{0};
  int batch_size = 0;
  std::map<std::string, std::string> labels;
};
struct Config {
  Level level = Level::kPanic;  // panic when the key is absent
  bool disable_timestamp = false;
  int formatter = 0;  // 1 = JSON lines, anything else = text lines
  int output = 0;     // 1 = standard output, anything else = standard error
  bool report_caller = false;
  std::map<std::string, std::string> fields;
  std::optional<GraylogConfig> graylog;
  std::optional<LokiConfig> loki;
};

// Sets the default level: the level of loggers built afterwards.
void SetLevel(Level level);
Level GetLevel();

// The entry the context carries; otherwise the process-wide entry, built with the default
// logger on first use.
LogEntry Entry(const base::Context& ctx);
// A new context carrying Entry(ctx) with the field added.
base::Context WithField(const base::Context& ctx, std::string key, FieldValue value);
// A new context carrying a fresh correlation id, as the field "guid" of its entry and as a value.
base::Context WithGUID(const base::Context& ctx);
// The correlation id the context carries, or empty.
std::string GUID(const base::Context& ctx);
// A context carrying the given entry.
base::Context WithEntry(const base::Context& ctx, LogEntry entry);

// Configures the logging of the process from the `logger` section (nullptr: none) and returns a
// context carrying the new process-wide entry, and that entry. Never fails.
std::pair<base::Context, LogEntry> New(const base::Context& ctx, const Config* config);

}  // namespace clog
