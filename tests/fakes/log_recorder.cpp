/*
 * Captures log lines through a logger hook rather than the logger's output: the formatter returns
 * empty text and the write function discards it. The hook copies a line into a record under its
 * mutex, and readers get copies of the records, so a test can search them while other threads log.
 */
#include "fakes/log_recorder.h"

#include "clog/logger.h"

namespace tolldesk::fakes {

class LogRecorder::Hook final : public clog::Hook {
 public:
  bool Fires(clog::Level) const override { return true; }
  void Fire(const clog::Line& line) override {
    std::lock_guard lock(mu_);
    // Message and fields are copied so that the record does not depend on the line after Fire
    // returns.
    records_.push_back(
        Record{line.level, std::string(line.message), {line.fields->begin(), line.fields->end()}});
  }
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

namespace {

// The recorder keeps the lines itself; nothing needs to be written out.
class NoFormatter final : public clog::Formatter {
 public:
  std::string Format(const clog::Line&) const override { return {}; }
};

}  // namespace

std::string LogRecorder::Record::Field(const std::string& key) const {
  auto it = fields.find(key);
  // An absent field and one with empty text look alike here; Has tells them apart.
  return it == fields.end() ? std::string() : clog::FieldText(it->second);
}

LogRecorder::LogRecorder()
    : hook_(std::make_shared<Hook>()),
      logger_(std::make_shared<clog::Logger>(
          clog::Level::kTrace, std::make_unique<NoFormatter>(), [](std::string_view) {}, false)) {
  logger_->AddHook(hook_);
}

base::Context LogRecorder::Attach(const base::Context& parent) const {
  return clog::WithEntry(
      parent,
      clog::LogEntry(logger_, std::make_shared<const std::map<std::string, clog::FieldValue>>()));
}

std::vector<LogRecorder::Record> LogRecorder::Lines() const { return hook_->Records(); }

std::vector<LogRecorder::Record> LogRecorder::Find(std::string_view message) const {
  std::vector<Record> found;
  // Records returns a copy, so moving out of it leaves the hook's own lines intact.
  for (Record& record : hook_->Records()) {
    if (record.message == message) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace tolldesk::fakes
