// A real etcd server for tests: started on free loopback ports in a fresh temporary folder,
// waited for with a bounded readiness check, and removed with its folder when destroyed.
// Stop and Start again keep the same ports and data folder, so a client sees the same server
// go away and come back with its data.
//
// Thread-safety: used by one test thread; endpoint() and url() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

class EtcdServer {
 public:
  // Starts a server; `extra_args` are added to its command line. Fails when etcd does not
  // answer its health check within 20 seconds.
  static base::Result<std::unique_ptr<EtcdServer>> Start(std::vector<std::string> extra_args = {});

  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // Terminates the server and waits for it to end (killing it after 10 seconds).
  void Stop();
  // Starts the stopped server again on the same ports and data folder and waits until ready.
  base::Error Restart();
  bool running() const { return pid_ > 0; }

  // "127.0.0.1:<client port>".
  std::string endpoint() const;
  // "etcd://127.0.0.1:<client port>" with `query` appended after "?" when not empty.
  std::string url(const std::string& query = "") const;
  const std::string& data_dir() const { return dir_; }

 private:
  EtcdServer() = default;
  base::Error WaitReady();

  std::string dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
