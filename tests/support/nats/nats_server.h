// A real nats-server for tests: started on a free loopback port with its log in a fresh
// temporary folder, waited for with a bounded readiness check (the server's INFO greeting),
// and ended with its folder when destroyed. Stop and Restart keep the same port, so a
// client sees the same server go away and come back.
//
// Thread-safety: used by one test thread; port() and url() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace testsupport {

class NatsServer {
 public:
  // Starts a server; fails when it does not greet within 10 seconds.
  static base::Result<std::unique_ptr<NatsServer>> Start();

  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Terminates the server and waits for it to end (killing it after 10 seconds).
  void Stop();
  // Starts the stopped server again on the same port and waits until it greets.
  base::Error Restart();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // "nats://127.0.0.1:<port>" with `query` appended after "?" when not empty.
  std::string url(const std::string& query = "") const;

 private:
  NatsServer() = default;
  base::Error WaitReady();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
