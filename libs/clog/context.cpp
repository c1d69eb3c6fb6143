/*
 * Keeps the current log entry and the correlation id in a context, as two values under keys
 * private to this code; each change gives a new context.
 */
#include <utility>

#include "clog/clog.h"
#include "clog/guid.h"
#include "clog/process_entry.h"

namespace clog {
namespace {

const base::ContextKey<LogEntry> kEntryKey;
const base::ContextKey<std::string> kGUIDKey;

}  // namespace

LogEntry Entry(const base::Context& ctx) {
  if (const LogEntry* entry = ctx.Value(kEntryKey)) return *entry;
  return ProcessEntry();
}

base::Context WithField(const base::Context& ctx, std::string key, FieldValue value) {
  return WithEntry(ctx, Entry(ctx).WithField(std::move(key), std::move(value)));
}

base::Context WithGUID(const base::Context& ctx) {
  std::string id = NewGUID();
  // The id is copied into the entry before the next line moves it away, so log lines and GUID show
  // the same id.
  base::Context with_entry = WithEntry(ctx, Entry(ctx).WithField("guid", id));
  return base::WithValue(with_entry, kGUIDKey, std::move(id));
}

std::string GUID(const base::Context& ctx) {
  const std::string* id = ctx.Value(kGUIDKey);
  return id ? *id : std::string();
}

base::Context WithEntry(const base::Context& ctx, LogEntry entry) {
  return base::WithValue(ctx, kEntryKey, std::move(entry));
}

}  // namespace clog
