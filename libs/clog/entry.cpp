#include <utility>

#include "clog/clog.h"
#include "clog/logger.h"

namespace clog {
namespace {

const std::map<std::string, FieldValue>& EmptyFields() {
  static const std::map<std::string, FieldValue> empty;
  return empty;
}

}  // namespace

LogEntry LogEntry::WithField(std::string key, FieldValue value) const {
  auto fields = std::make_shared<std::map<std::string, FieldValue>>(this->fields());
  (*fields)[std::move(key)] = std::move(value);
  return LogEntry(logger_, std::move(fields));
}

LogEntry LogEntry::WithFields(std::vector<std::pair<std::string, FieldValue>> added) const {
  auto fields = std::make_shared<std::map<std::string, FieldValue>>(this->fields());
  for (auto& [key, value] : added) (*fields)[std::move(key)] = std::move(value);
  return LogEntry(logger_, std::move(fields));
}

Level LogEntry::level() const { return logger_ ? logger_->level() : Level::kPanic; }

bool LogEntry::Enabled(Level level) const { return logger_ && logger_->Enabled(level); }

void LogEntry::Log(Level level, std::string_view message, std::source_location loc) const {
  if (!logger_) return;
  logger_->Write(level, message, fields(), loc);
}

const std::map<std::string, FieldValue>& LogEntry::fields() const {
  return fields_ ? *fields_ : EmptyFields();
}

}  // namespace clog
