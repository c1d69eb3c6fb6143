// A real nats-server for tests: started on a free loopback port with its log in a fresh
// temporary folder, waited for with a bounded readiness check (the server's INFO greeting),
// and ended with its folder when destroyed. Stop and Restart keep the same port, so a
// client sees the same server go away and come back.
//
// Several servers can form a cluster (StartCluster): each node then also listens for routes
// from its peers, has a route to every other node, and serves the monitoring endpoint, which
// tells how many clients and routes it holds.
//
// Thread-safety: used by one test thread; port() and url() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

class NatsServer {
 public:
  // Starts a server; fails when it does not greet within 10 seconds.
  static base::Result<std::unique_ptr<NatsServer>> Start();
  // Starts `size` servers that form one cluster and waits until every node has its routes to
  // all the others up. Fails when a node does not greet within 10 seconds or the routes are not
  // complete within 20 seconds; the nodes started so far are stopped then.
  static base::Result<std::vector<std::unique_ptr<NatsServer>>> StartCluster(int size);

  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Terminates the server and waits for it to end (killing it after 10 seconds).
  void Stop();
  // Ends the server with SIGKILL: its clients and routes see their connections drop with no
  // goodbye, and whatever it had not passed on yet is gone.
  void Kill();
  // Starts the stopped server again on the same ports and waits until it greets; a cluster
  // node rejoins its peers by itself.
  base::Error Restart();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // "nats://127.0.0.1:<port>" with `query` appended after "?" when not empty.
  std::string url(const std::string& query = "") const;

  // For a cluster node, read from its monitoring endpoint: the client connections it holds and
  // the routes to other nodes it has up. -1 when the endpoint does not answer (a server started
  // alone has none).
  int Connections() const;
  int Routes() const;

 private:
  NatsServer() = default;
  base::Error Prepare();
  base::Error WaitReady();

  std::string dir_;
  int port_ = 0;
  int cluster_port_ = 0;             // 0: not a cluster node
  int monitor_port_ = 0;             // 0: no monitoring endpoint
  std::vector<std::string> routes_;  // "nats://127.0.0.1:<cluster port>" of every peer
  pid_t pid_ = -1;
};

}  // namespace testsupport
