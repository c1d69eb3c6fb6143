/*
 * Turns settings into a running push client and each log line into one text for it. NewHook fills
 * in defaults and builds the client first, so a Hook exists only once its client does; Fire then
 * maps the level, joins message and fields, and pushes.
 */
#include "lokihook/hook.h"

#include <chrono>

namespace lokihook {

const base::Error ErrUnknownLogLevel = base::Error::New("unknown log level");

void setDefault(Config& config) {
  if (config.url.empty()) config.url = kDefaultURL;
  if (config.labels.empty()) config.labels = kDefaultLabels;
  if (config.batch_size <= 0) config.batch_size = kDefaultBatchSize;
  // Applying the defaults twice is harmless: one second becomes five, and five no longer matches.
  if (config.batch_wait == std::chrono::seconds(1)) config.batch_wait = std::chrono::seconds(5);
}

base::Result<std::unique_ptr<Hook>> NewHook(const Config* config) {
  Config settings = config != nullptr ? *config : Config{};
  setDefault(settings);
  ClientConfig client_config;
  client_config.push_url = settings.url;
  client_config.labels = settings.labels;
  client_config.batch_wait = settings.batch_wait;
  client_config.batch_size = settings.batch_size;
  client_config.send_level = PushLevel::kDebug;
  auto client = PushClient::New(std::move(client_config));
  if (!client) return base::Fail(base::Error::Wrap("init loki push client error", client.error()));
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<Hook>(new Hook(std::move(*client)));
}

std::vector<int> Hook::Levels() const {
  return {kLevelTrace, kLevelDebug, kLevelInfo, kLevelWarning, kLevelError};
}

base::Error Hook::Fire(const LokiLine& line) const {
  PushLevel level;
  switch (line.level) {
    case kLevelError: level = PushLevel::kError; break;
    case kLevelWarning: level = PushLevel::kWarn; break;
    case kLevelInfo: level = PushLevel::kInfo; break;
    case kLevelDebug:
    case kLevelTrace: level = PushLevel::kDebug; break;
    // Panic and fatal land here too, before any text is built.
    default: return ErrUnknownLogLevel;
  }
  std::string text;
  // Only a size estimate; longer fields make the string grow.
  text.reserve(line.message.size() + 3 + 16 * line.fields.size());
  text.append(line.message).append(" | ");
  for (const auto& [key, value] : line.fields) {
    // The separator already ends in a blank, so message "up" with field a=1 gives two: up |
    // a="1".
    text.append(" ").append(key).append("=\"").append(value).append("\"");
  }
  client_->Push(level, text);
  return {};
}

}  // namespace lokihook
