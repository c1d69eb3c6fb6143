#include "clog/process_entry.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "clog/logger.h"

namespace clog {
namespace {

std::atomic<int> g_default_level{static_cast<int>(Level::kFatal)};

std::mutex g_mu;
std::shared_ptr<const LogEntry> g_entry;  // guarded by g_mu

}  // namespace

void SetLevel(Level level) { g_default_level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(g_default_level.load()); }

LogEntry ProcessEntry() {
  std::lock_guard lock(g_mu);
  if (!g_entry) {
    g_entry = std::make_shared<const LogEntry>(
        NewDefaultLogger(), std::make_shared<const std::map<std::string, FieldValue>>());
  }
  return *g_entry;
}

void SetProcessEntry(LogEntry entry) {
  auto previous = std::make_shared<const LogEntry>(std::move(entry));
  {
    std::lock_guard lock(g_mu);
    g_entry.swap(previous);
  }
  // The old entry goes outside the lock: it may hold the last reference to a logger whose
  // sinks take a while to stop.
}

}  // namespace clog
