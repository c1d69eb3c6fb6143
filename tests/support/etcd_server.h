// A real etcd server for tests: started on free loopback ports in a fresh temporary folder,
// waited for with a bounded readiness check, and removed with its folder when destroyed.
// Stop and Start again keep the same ports and data folder, so a client sees the same server
// go away and come back with its data. StartCluster gives the members of one cluster, each a
// server of its own that can be killed, paused and restarted.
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
  // `members` servers forming one cluster, started together; fails when any of them is not
  // healthy (the cluster has a leader) within 20 seconds. A member that exits at start (its
  // port taken meanwhile) makes it try again on fresh ports, up to three times.
  static base::Result<std::vector<std::unique_ptr<EtcdServer>>> StartCluster(size_t members);

  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // Terminates the server and waits for it to end (killing it after 10 seconds).
  void Stop();
  // SIGKILL: ends at once, nothing closed in order.
  void Kill();
  // SIGSTOP and SIGCONT: a member that hangs with its connections open, and its return.
  void Pause();
  void Resume();
  // Starts the stopped server again on the same ports and data folder and waits until ready;
  // a start that exits at once (a port lent meanwhile) is tried again a few times.
  base::Error Restart();
  bool running() const { return pid_ > 0; }

  // "127.0.0.1:<client port>".
  std::string endpoint() const;
  // "etcd://127.0.0.1:<client port>" with `query` appended after "?" when not empty.
  std::string url(const std::string& query = "") const;
  const std::string& data_dir() const { return dir_; }

 private:
  EtcdServer() = default;
  static base::Result<std::unique_ptr<EtcdServer>> Make(std::string name);
  static base::Result<std::vector<std::unique_ptr<EtcdServer>>> StartClusterOnce(size_t members);
  base::Error Spawn();
  base::Error WaitReady();
  std::string peerURL() const;

  std::string dir_;
  std::string name_ = "default";
  std::string initial_cluster_;  // "<name>=<peer URL>,..." of every member
  int client_port_ = 0;
  int peer_port_ = 0;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
