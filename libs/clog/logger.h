// The logger behind every entry: a level, a line format, an output and the sinks (hooks) that
// see each written line.
//
// Thread-safety: Write may be called from any number of threads at once; AddHook may run
// while others write (a line sees the hooks present when it started). Each line reaches the
// output with one write call, so lines never interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "clog/clog.h"

namespace clog {

// Where a line was logged, for caller reporting.
struct Caller {
  std::string_view function;
  std::string_view file;
  uint32_t line = 0;
};

// One line as formatters and hooks see it. Valid only during the call it is passed to.
struct Line {
  Level level = Level::kInfo;
  base::Time time;
  std::string_view message;
  const Fields* fields = nullptr;  // never null
  std::optional<Caller> caller;    // set when the logger reports callers
};

// Turns a line into the bytes written, final line break included.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Line& line) const = 0;
};

// What a sink that sends lines elsewhere has lost since it was made.
struct SinkStats {
  std::string_view sink;     // the sink's kind: "graylog", "loki"
  uint64_t dropped = 0;      // lines that never left the process
  uint64_t send_errors = 0;  // sends that failed (the sink says what one send is)
};

// A sink called for every written line of the levels it takes, before the line is written.
// Fire must not block: sinks that talk to the network queue the line and return.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Fires(Level level) const = 0;
  virtual void Fire(const Line& line) = 0;
  // Relaxed reads of the sink's counters; nothing for a sink that keeps none.
  virtual std::optional<SinkStats> stats() const { return std::nullopt; }
};

// Receives each formatted line whole.
using Output = std::function<void(std::string_view line)>;

// An output writing to a file descriptor (1, 2 or any other) through base::WriteLines: one write
// call per line, or one per batch of lines on a thread that collects them (base/line_output.h).
Output FdOutput(int fd);

class Logger {
 public:
  Logger(Level level, std::unique_ptr<Formatter> formatter, Output output, bool report_caller);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level level() const { return level_; }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }
  bool report_caller() const { return report_caller_; }

  void AddHook(std::shared_ptr<Hook> hook);
  // The counters of the sinks that keep them, in the order they were added.
  std::vector<SinkStats> sink_stats() const;

  // Fires the hooks and writes the line when the level allows it.
  void Write(Level level, std::string_view message, const Fields& fields,
             const std::source_location& loc);

 private:
  // The hooks form a list that only grows, so that a line reads them without a lock: it takes
  // the count, then walks that many nodes; AddHook links a node in before it raises the count.
  struct HookNode {
    explicit HookNode(std::shared_ptr<Hook> h) : hook(std::move(h)) {}
    const std::shared_ptr<Hook> hook;
    std::atomic<HookNode*> next{nullptr};
  };

  const Level level_;
  const std::unique_ptr<Formatter> formatter_;
  const Output output_;
  const bool report_caller_;
  mutable std::mutex mu_;                              // serialises AddHook
  std::vector<std::unique_ptr<HookNode>> hook_nodes_;  // guarded by mu_; owns the list
  std::atomic<HookNode*> first_hook_{nullptr};
  std::atomic<size_t> hook_count_{0};
};

// "ns::Type::Method" out of the compiler's "void ns::Type::Method(int) const", as caller
// reporting names the function: the return type and the parameters say nothing a reader of
// the line needs.
std::string_view FunctionName(std::string_view signature);

// The logger built before any configuration and at the start of `New`: text lines with
// colours and the full time, standard error, no sinks, no caller, the default level.
std::shared_ptr<Logger> NewDefaultLogger();

}  // namespace clog
