/*
 * Adapts log lines to the Loki hook and builds the label text of the stream. Fires filters by the
 * levels taken from the hook at construction, and Fire then copies the line into the hook's own
 * form.
 */
#include "clog/loki_sink.h"

#include <algorithm>
#include <utility>

namespace clog {

std::string LokiLabels(const std::optional<std::string>& hostname,
                       const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  if (hostname) out += "hostname=\"" + *hostname + "\"";
  for (const auto& [key, value] : labels) {
    // A length above 1 means a label already follows the brace, so the comma is right with or
    // without a host name.
    if (out.size() > 1) out += ',';
    out += key + "=\"" + value + "\"";
  }
  out += '}';
  return out;
}

// levels_ is read through hook_, so hook_ must stay declared first in the class, and the hook
// passed in must not be null.
LokiSink::LokiSink(std::unique_ptr<lokihook::Hook> hook)
    : hook_(std::move(hook)), levels_(hook_->Levels()) {}

bool LokiSink::Fires(Level level) const {
  return std::find(levels_.begin(), levels_.end(), static_cast<int>(level)) != levels_.end();
}

void LokiSink::Fire(const Line& line) {
  lokihook::LokiLine loki;
  loki.level = static_cast<int>(line.level);
  // Message and fields are copied into strings, as the line's views end with this call.
  loki.message = std::string(line.message);
  loki.fields.reserve(line.fields->size());
  for (const auto& [key, value] : *line.fields) loki.fields.emplace_back(key, FieldText(value));
  // Fires only for the levels the hook takes, so the one failure Fire has cannot occur.
  (void)hook_->Fire(loki);
}

std::optional<SinkStats> LokiSink::stats() const {
  SinkStats stats;
  stats.sink = "loki";
  stats.dropped = hook_->client().dropped();
  stats.send_errors = hook_->client().send_errors();
  return stats;
}

}  // namespace clog
