// The application object: what construction of the service returns to the entry point.
//
// New builds the service in its fixed order and starts its tasks; Close cancels the root
// context, which every task watches but the HTTP server: it goes on answering (GET "/ready"
// then reports that the process is stopping) until the destructor stops and joins what New
// started (the HTTP server's threads and the diagnostics agent); the entry point destroys the
// object only after the root context was cancelled and the tasks had their second to finish.
//
// Thread-safety: used by the entry point's thread only; options().config_update may be fired
// and waited on from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/cli.h"
#include "app/diagnostics.h"
#include "app/options.h"
#include "app/wiring.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace tolldesk::app {

// Settings of construction that tests change; the service runs with the defaults.
struct ApplicationSettings {
  int access_log_fd = 1;
  std::string diagnostics_address = "0.0.0.0:6091";
};

class Application {
 public:
  // Builds the service from the command line: configuration, HTTP server, wiring, listener,
  // diagnostics agent, and the registration in service discovery. `cancel` cancels `ctx` (the
  // root context); the application calls it when closed. The error of a failed step is
  // returned as the step gave it, except the wiring's, which reads "init services error:
  // <cause>".
  static base::Result<std::unique_ptr<Application>> New(const base::Context& ctx,
                                                        base::CancelFunc cancel, CLI cli,
                                                        ApplicationSettings settings = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Begins the stop: every task sees the root context end, while the HTTP server keeps
  // answering (GET "/ready" with the stopping state) until the destructor.
  void Close();

  Options& options() { return options_; }
  // The HTTP port listened on; 0 when the listener failed.
  uint16_t http_port() const { return server_ ? server_->port() : 0; }

 private:
  Application(Options options, base::CancelFunc cancel)
      : options_(std::move(options)), cancel_(std::move(cancel)) {}

  // Destroyed in reverse order: the agent and the server (with the handlers that hold the
  // service objects) first, then what the wiring built, and the store, queue and outbox file of
  // the Options record last, once nothing uses them.
  Options options_;
  base::CancelFunc cancel_;
  Services services_;
  // Cancels the server's context, which the root context does not reach.
  base::CancelFunc stop_serving_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<base::BlockingPool> blocking_;
  std::unique_ptr<DiagnosticsAgent> agent_;
};

}  // namespace tolldesk::app
