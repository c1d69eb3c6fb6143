// A client of the Loki push API: collects log lines into batches and POSTs them to a Loki
// server from a task of its own.
//
// Handing a line over never blocks and never fails: the line is stamped with the current time
// and put in a bounded queue (5000 lines). When the queue is full the line is dropped and
// counted, because a log call must never wait for Loki; the count of drops is reported on
// standard error by the client's task. Batches are sent one after the other by that task, each
// as one HTTP/1.1 POST (over TLS for an https URL, checked against the system's certificate
// authorities) on a fresh connection, with the user and password of the URL as basic
// authentication, and are never retried: a failed
// batch is reported as one line on standard error (not through the logger, which would feed
// the failure back into Loki) and dropped.
//
// Batching: a batch is sent as soon as it holds `batch_size` lines, and otherwise when the
// batch wait runs out. The wait is a timer that starts with the client and restarts after
// every send and every expiry; an expiry with an empty batch sends nothing.
// A batch wait of zero (or less) means "do not wait": the task sends whatever lines have
// queued up as soon as the queue runs empty or the batch is full. A quiet service thus sends
// each line at once, and a busy one sends larger batches, since lines pile up in the queue
// while the previous batch is on the wire.
//
// Thread-safety: the push operations and the counters may be called from any number of threads.
// The destructor stops and joins the task; lines not yet sent are lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"

namespace lokihook {

// One line as it is pushed: when it was handed over, and its text with the level's prefix.
struct PushEntry {
  std::chrono::system_clock::time_point time;
  std::string line;
};

// The push levels, from least to most severe; each puts its own prefix before the line.
enum class PushLevel : int {
  kDebug = 0,  // "Debug: "
  kInfo = 1,   // "Info: "
  kWarn = 2,   // "Warn: "
  kError = 3,  // "Error: "
};

struct ClientConfig {
  std::string push_url;  // "http[s]://[user:password@]host[:port]/path"
  std::string labels;    // the stream's label set text, e.g. {source="localhost"}
  base::Duration batch_wait{0};
  int batch_size = 1;  // lines that make a batch full; values below 1 count as 1
  // Lines below this level are not sent.
  PushLevel send_level = PushLevel::kDebug;
  // Bounds on one send, so that a dead or silent server holds the task only briefly.
  base::Duration connect_timeout = std::chrono::seconds(5);   // resolving, connecting, TLS
  base::Duration request_timeout = std::chrono::seconds(10);  // writing and reading the reply
  // Receives each failure report (one line, no line break). Empty: standard error.
  std::function<void(std::string_view)> report_error;
  // Certificate authorities to trust instead of the system's (PEM file); empty: the system's.
  std::string ca_file;
};

class PushClient {
 public:
  static constexpr size_t kQueueCapacity = 5000;

  // Checks the URL and starts the client's task. Fails for a URL that cannot be parsed, a
  // scheme other than http and https, or a URL without a host.
  static base::Result<std::unique_ptr<PushClient>> New(ClientConfig config);

  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;
  ~PushClient();

  // Queues one line with the level's prefix; never blocks.
  void Push(PushLevel level, std::string_view text);

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) {
    Push(PushLevel::kDebug, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) {
    Push(PushLevel::kInfo, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) {
    Push(PushLevel::kWarn, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) {
    Push(PushLevel::kError, fmt::format(f, std::forward<Args>(a)...));
  }

  // Lines dropped because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Batches whose send failed (each reported on standard error, its lines lost).
  uint64_t send_errors() const { return send_errors_.load(std::memory_order_relaxed); }
  const ClientConfig& config() const { return config_; }

 private:
  // Where batches go: the URL without its credentials, which are kept apart.
  struct Target {
    std::string url;
    std::string host;
    std::string port;
    bool authenticated = false;
    std::string user;
    std::string password;
  };

  PushClient(ClientConfig config, Target target);
  void Run(const base::Context& ctx);
  // Sends the batch and reports a failure; the batch is empty afterwards.
  void SendBatch(const base::Context& ctx, std::vector<PushEntry>& batch);
  // One POST of `body`; an error names the step that failed.
  base::Error Post(const base::Context& ctx, std::string body);
  void Report(std::string_view text) const;

  const ClientConfig config_;
  const Target target_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> send_errors_{0};
  uint64_t dropped_reported_ = 0;  // touched by the task only
  base::Channel<PushEntry> queue_{kQueueCapacity};
  base::Task task_;  // last: stopped and joined before the queue goes away
};

// The push API body for one stream: {"streams":[{"labels":...,"entries":[{"ts":...,"line":...}]}]}.
// Times are written in UTC as RFC 3339 with the fraction of the second.
std::string BuildPushBody(std::string_view labels, const std::vector<PushEntry>& entries);

}  // namespace lokihook
