// A logger for tests: JSON lines collected in memory, at a chosen level, carried by a context.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "clog/clog.h"
#include "clog/json_formatter.h"
#include "clog/logger.h"

namespace tolldesk::testing {

// The store is held through a shared pointer that the logger's sink also owns, so a logger that
// outlives this object still writes to valid memory. The mutex lets threads log while a test
// reads.
class CapturedLog {
  struct Store {
    std::mutex mu;
    std::vector<std::string> items;
  };

 public:
  explicit CapturedLog(clog::Level level)
      : lines_(std::make_shared<Store>()),
        logger_(std::make_shared<clog::Logger>(
            level, std::make_unique<clog::JsonFormatter>(),
            [lines = lines_](std::string_view line) {
              std::lock_guard lock(lines->mu);
              lines->items.emplace_back(line);
            },
            false)) {}

  base::Context Context(const base::Context& parent = base::Context::Background()) const {
    return clog::WithEntry(
        parent,
        clog::LogEntry(logger_, std::make_shared<const std::map<std::string, clog::FieldValue>>()));
  }
  // Returns a copy made under the lock, so callers can iterate while logging goes on.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->items;
  }
  // Lines that contain every one of the texts.
  size_t Count(std::initializer_list<std::string_view> texts) const {
    // Works on one snapshot; with texts {"a", "b"} a line holding only "a" adds 0. An empty list
    // counts every line.
    size_t n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  // Must stay declared before `logger_`, whose initializer captures it.
  std::shared_ptr<Store> lines_;
  std::shared_ptr<clog::Logger> logger_;
};

}  // namespace tolldesk::testing
