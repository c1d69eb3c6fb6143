/*
 * Turns log lines into GELF JSON and passes them to the UDP sender. NewGraylogSink tries to open
 * the sender and builds the sink with or without it. From then on Fire builds each message on the
 * logging thread, and the sender's task does the network work. The sender pointer is fixed at
 * construction, so a sink made without one never gets one later. The only state that changes in
 * the sink itself is the counter of unsent messages, which stats adds to the sender's own drops.
 */
#include "clog/graylog_sink.h"

#include <cmath>
#include <utility>
#include <variant>

#include "base/json_writer.h"
#include "base/strings.h"
#include "clog/host.h"

namespace clog {
namespace {

// GELF allows only texts and numbers as additional field values.
void WriteGelfValue(base::JsonWriter& w, const FieldValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Int(*i);
  } else if (const auto* d = std::get_if<double>(&value); d && std::isfinite(*d)) {
    // JSON has no form for NaN or infinity, so only finite doubles are written as numbers; the
    // others fall through to the text branch.
    w.Double(*d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    w.String(*s);
  } else {
    // Booleans end up here too and go out as the text FieldText gives them.
    w.String(FieldText(value));
  }
}

}  // namespace

int SyslogLevel(Level level) {
  switch (level) {
    case Level::kPanic: return 1;
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug:
    case Level::kTrace: return 7;
  }
  // Reached only by a value outside the listed levels, which a cast can make; it counts as the
  // least severe.
  return 7;
}

std::string GelfMessage(const Line& line, std::string_view host,
                        const std::map<std::string, std::string>& extra) {
  // Trimming comes before the search for a line break, so a break at either end does not make a
  // message multi-line. "\nfailed\n" gives the short message "failed" and no full message, while
  // "a\nb" gives "a" and the whole text. Both views point into line.message, which outlives this
  // call.
  const std::string_view message = base::TrimSpace(line.message);
  std::string_view short_message = message;
  const size_t nl = message.find('\n');
  const bool multi_line = nl != std::string_view::npos;
  if (multi_line) short_message = message.substr(0, nl);

  // Additional fields in one sorted map, so that a line's field replaces a configured one of
  // the same name instead of giving the key twice.
  std::map<std::string, FieldValue> additional;
  for (const auto& [key, value] : extra) additional["_" + key] = value;
  for (const auto& [key, value] : *line.fields) additional["_" + key] = value;
  // Assigned last, so the caller's values replace fields named "file", "line" or "function".
  if (line.caller) {
    additional["_file"] = std::string(line.caller->file);
    additional["_line"] = static_cast<int64_t>(line.caller->line);
    additional["_function"] = std::string(line.caller->function);
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").String("1.1");
  w.Key("host").String(host);
  w.Key("short_message").String(short_message);
  if (multi_line) w.Key("full_message").String(message);
  // Dividing by 1000.0 keeps the milliseconds: 1700000000123 becomes 1700000000.123, where an
  // integer division would lose the .123.
  w.Key("timestamp").Double(static_cast<double>(line.time.UnixMilli()) / 1000.0);
  w.Key("level").Int(SyslogLevel(line.level));
  for (const auto& [key, value] : additional) {
    w.Key(key);
    WriteGelfValue(w, value);
  }
  w.EndObject();
  return w.Take();
}

GraylogSink::GraylogSink(Level threshold, std::string host,
                         std::map<std::string, std::string> extra,
                         std::unique_ptr<GelfSender> sender, Output console)
    : threshold_(threshold),
      host_(std::move(host)),
      extra_(std::move(extra)),
      sender_(std::move(sender)),
      console_(std::move(console)) {}

// Relies on level numbers rising from severe to verbose; the threshold itself is included.
// Logger::Write checks its own level first, so a wider threshold here brings in no extra lines.
bool GraylogSink::Fires(Level level) const {
  return static_cast<int>(level) <= static_cast<int>(threshold_);
}

void GraylogSink::Fire(const Line& line) {
  if (!sender_) {
    unsent_.fetch_add(1, std::memory_order_relaxed);
    console_("cannot connect to Graylog\n");
    return;
  }
  // The payload is a string of its own, which matters because the line is valid only during this
  // call and the sender's task reads the payload later.
  sender_->Send(GelfMessage(line, host_, extra_));
}

std::optional<SinkStats> GraylogSink::stats() const {
  SinkStats stats;
  stats.sink = "graylog";
  stats.dropped = unsent_.load(std::memory_order_relaxed);
  if (sender_) {
    stats.dropped += sender_->dropped();
    stats.send_errors = sender_->send_errors();
  }
  return stats;
}

std::shared_ptr<GraylogSink> NewGraylogSink(const GraylogConfig& config, Level threshold,
                                            const LogEntry& report) {
  std::unique_ptr<GelfSender> sender;
  // A failure here does not stop the caller: it is logged before the sink exists, so the report
  // cannot pass through the sink being made.
  if (auto created = GelfSender::New(config.connect)) {
    sender = std::move(*created);
  } else {
    report.Errorf("create graylog sender error: {}", created.error().text());
  }
  return std::make_shared<GraylogSink>(threshold, Hostname().value_or("localhost"), config.fields,
                                       std::move(sender), FdOutput(1));
}

}  // namespace clog
