/*
 * Sets up a logger, from a Config or with defaults, and returns its entry both alone and inside
 * the context. That entry also becomes the process-wide one. The Graylog and Loki sinks are hooked
 * on last, since the first is built from the finished entry and a failure of the second is
 * reported through it.
 */
#include <utility>

#include "clog/clog.h"
#include "clog/graylog_sink.h"
#include "clog/host.h"
#include "clog/json_formatter.h"
#include "clog/logger.h"
#include "clog/loki_sink.h"
#include "clog/process_entry.h"
#include "clog/text_formatter.h"
#include "lokihook/hook.h"

namespace clog {

std::pair<base::Context, LogEntry> New(const base::Context& ctx, const Config* config) {
  if (config == nullptr) {
    LogEntry entry(NewDefaultLogger(), std::make_shared<const std::map<std::string, FieldValue>>());
    SetProcessEntry(entry);
    return {WithEntry(ctx, entry), entry};
  }

  // The logger is built whole before it becomes the process-wide one, so a task logging
  // meanwhile sees either the old logger or the configured one, never a half-made one.
  SetLevel(config->level);
  std::unique_ptr<Formatter> formatter;
  // 1 selects JSON and any other value text; disable_timestamp reaches the text formatter alone.
  if (config->formatter == 1) {
    formatter = std::make_unique<JsonFormatter>();
  } else {
    formatter = std::make_unique<TextFormatter>(config->disable_timestamp);
  }
  auto logger =
      std::make_shared<Logger>(config->level, std::move(formatter),
                               FdOutput(config->output == 1 ? 1 : 2), config->report_caller);
  auto fields = std::make_shared<std::map<std::string, FieldValue>>();
  for (const auto& [key, value] : config->fields) (*fields)[key] = value;
  // The logger is copied, not moved, because the hooks below are added through it.
  LogEntry entry(logger, std::move(fields));
  SetProcessEntry(entry);
  base::Context configured = WithEntry(ctx, entry);

  if (config->graylog) {
    logger->AddHook(NewGraylogSink(*config->graylog, config->level, entry));
  }
  if (config->loki) {
    lokihook::Config loki;
    loki.url = config->loki->connect;
    loki.labels = LokiLabels(Hostname(), config->loki->labels);
    loki.batch_wait = config->loki->batch_wait;
    loki.batch_size = config->loki->batch_size;
    // A hook that cannot be made does not fail the set-up: the error is logged and New still
    // returns the entry.
    if (auto hook = lokihook::NewHook(&loki)) {
      logger->AddHook(std::make_shared<LokiSink>(std::move(*hook)));
    } else {
      entry.Errorf("create loki hook error: {}", hook.error().text());
    }
  }
  return {configured, entry};
}

}  // namespace clog
