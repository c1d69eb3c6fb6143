// The diagnostics agent: a read-only line protocol on a TCP port through which an operator
// inspects the running process (version, statistics, threads). Nothing it does changes the
// process.
//
// Commands, one per line: "version", "stats", "threads", "help", "quit". Every answer is a few
// lines of text followed by an empty line; "quit" answers "bye" and closes. A client that sends
// nothing for the idle time, or a line over 1 KiB, is disconnected; connections beyond the
// limit are told "busy" and closed, so no client holds up another.
//
// The agent runs on its own thread; the destructor (or cancelling the context given to Start)
// stops it. Thread-safety: the object is used only by its owner.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tolldesk::app {

struct DiagnosticsOptions {
  std::string address = "0.0.0.0:6091";  // host:port; port 0 picks a free one
  std::string version;
  std::string commit;
  int max_connections = 8;
  base::Duration idle_timeout = std::chrono::seconds(30);
};

class DiagnosticsAgent {
 public:
  // Binds the address and starts serving. The error reads like
  // "listen tcp 0.0.0.0:6091: bind: address already in use".
  static base::Result<std::unique_ptr<DiagnosticsAgent>> Start(const base::Context& ctx,
                                                               DiagnosticsOptions options);
  ~DiagnosticsAgent();
  DiagnosticsAgent(const DiagnosticsAgent&) = delete;
  DiagnosticsAgent& operator=(const DiagnosticsAgent&) = delete;

  // The port listened on.
  uint16_t port() const;

  class Impl;

 private:
  explicit DiagnosticsAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The answers of the commands, without the closing empty line; exposed for tests.
std::string DiagnosticsAnswer(const DiagnosticsOptions& options, std::string_view command);

}  // namespace tolldesk::app
