// A logger for tests that keeps every line written through it, with its level and fields.
//
// Thread-safety: lines may be written from any thread while the test reads them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "clog/clog.h"

namespace tolldesk::fakes {

class LogRecorder {
 public:
  struct Record {
    clog::Level level;
    std::string message;
    std::map<std::string, clog::FieldValue> fields;

    // The field's value in its text form; empty when the line has no such field.
    std::string Field(const std::string& key) const;
    bool Has(const std::string& key) const { return fields.contains(key); }
  };

  // Records every level, trace included.
  LogRecorder();

  // A child of `parent` whose log entry writes into this recorder.
  base::Context Attach(const base::Context& parent) const;

  std::vector<Record> Lines() const;
  // The lines with exactly this message, in the order written.
  std::vector<Record> Find(std::string_view message) const;

 private:
  class Hook;
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<clog::Logger> logger_;
};

}  // namespace tolldesk::fakes
