// The Graylog sink: turns every written line up to its threshold into a GELF 1.1 message and
// hands it to an asynchronous UDP sender.
//
// Without a sender (it could not be created) the sink stays attached and writes, for each
// message, one line to standard output saying that it cannot reach Graylog.
//
// Thread-safety: Fire may be called from any number of threads at once; it never blocks on
// the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "clog/gelf_sender.h"
#include "clog/logger.h"

namespace clog {

// Syslog severity of a level: panic 1, fatal 2, error 3, warning 4, info 6, debug and trace 7.
int SyslogLevel(Level level);

// The GELF 1.1 JSON of a line: version, host, short_message (the trimmed message up to its
// first line break), full_message (the trimmed message, only when it has several lines),
// timestamp (seconds with milliseconds), level, then the additional fields prefixed with "_":
// `extra`, the line's fields (which win over `extra`) and, with caller reporting, "_file",
// "_line" and "_function".
std::string GelfMessage(const Line& line, std::string_view host,
                        const std::map<std::string, std::string>& extra);

class GraylogSink : public Hook {
 public:
  // `sender` may be null; `console` receives the lines written in place of messages then.
  GraylogSink(Level threshold, std::string host, std::map<std::string, std::string> extra,
              std::unique_ptr<GelfSender> sender, Output console);

  bool Fires(Level level) const override;
  void Fire(const Line& line) override;
  // Dropped: the sender's drops, and every message while there is no sender; send errors:
  // the datagrams the system refused.
  std::optional<SinkStats> stats() const override;

  bool connected() const { return sender_ != nullptr; }

 private:
  const Level threshold_;
  const std::string host_;
  const std::map<std::string, std::string> extra_;
  const std::unique_ptr<GelfSender> sender_;
  const Output console_;
  std::atomic<uint64_t> unsent_{0};  // messages fired while there is no sender
};

// A sink sending to `config.connect`. When the sender cannot be created the failure is logged
// through `report` at error level and the sink is returned without a sender.
std::shared_ptr<GraylogSink> NewGraylogSink(const GraylogConfig& config, Level threshold,
                                            const LogEntry& report);

}  // namespace clog
