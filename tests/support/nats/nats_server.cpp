/*
 * Runs nats-server processes on loopback ports, alone or as a cluster, and judges their state from
 * outside: by the greeting on the client port and by counts read from the monitoring endpoint.
 * Both ways of starting first give a node its folder and ports and then go through Restart, which
 * builds the command line from those stored fields, so a later Restart brings back the same
 * server. The process id ties the parts together: Restart sets it, the shared stop, kill and wait
 * helpers put it back to -1, and the counts are asked for only while it is positive.
 */
#include "support/nats/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process/server_process.h"

namespace testsupport {

namespace {

// True when a connection to the port is greeted with the server's INFO line.
bool Greets(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  char buf[5] = {0};
  // MSG_WAITALL gathers the five bytes even if they arrive in pieces. The one-second timeout set
  // by ConnectLoopback bounds the wait, and a short read counts as no greeting.
  const bool ok =
      recv(fd, buf, sizeof(buf), MSG_WAITALL) == 5 && std::string_view(buf, 5) == "INFO ";
  close(fd);
  return ok;
}

// The whole response to a GET of `path` from the HTTP server on the port; empty when there is
// no answer.
std::string HttpGet(int port, std::string_view path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // With HTTP/1.0 the server closes the connection after its answer, which is what ends the read
  // loop below. On a connection kept open the last read would time out and the response would be
  // thrown away.
  const std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // could end the whole test process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) response.append(buf, static_cast<size_t>(n));
    // A read that timed out leaves a partial response, which must not count.
    if (n < 0) response.clear();
  }
  close(fd);
  return response;
}

// The number the monitoring endpoint's JSON at `path` gives for `field`; -1 when there is no
// answer or no such field.
int MonitorCount(int port, std::string_view path, std::string_view field) {
  if (port == 0) return -1;
  const std::string response = HttpGet(port, path);
  // The quotes and the colon are part of the key, so a longer field name that merely contains this
  // one does not match. From "num_routes": 2, the search lands behind the colon, skips the blank
  // and reads 2.
  const std::string key = "\"" + std::string(field) + "\":";
  size_t at = response.find(key);
  if (at == std::string::npos) return -1;
  at = response.find_first_not_of(' ', at + key.size());
  if (at == std::string::npos) return -1;
  // from_chars leaves the value untouched when no number follows, so -1 remains the answer then.
  int value = -1;
  std::from_chars(response.data() + at, response.data() + response.size(), value);
  return value;
}

// A free port that none of `taken` holds; 0 when none could be had.
int UnusedPort(std::set<int>& taken) {
  // FreePort releases its port before returning, so the system may hand out the same one again.
  // The set refuses such a repeat, and another attempt is made.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int port = FreePort();
    if (port != 0 && taken.insert(port).second) return port;
  }
  return 0;
}

}  // namespace

// dir_ is set only once the folder exists, so destroying a node that failed here removes nothing.
base::Error NatsServer::Prepare() {
  base::Result<std::string> dir = MakeTempDir("nats");
  if (!dir) return dir.error();
  dir_ = *dir;
  return {};
}

base::Result<std::unique_ptr<NatsServer>> NatsServer::Start() {
  std::unique_ptr<NatsServer> server(new NatsServer());
  if (base::Error err = server->Prepare(); err) return base::Fail(err);
  server->port_ = FreePort();
  if (server->port_ == 0) return base::Fail(base::Error::New("no free port"));
  if (base::Error err = server->Restart(); err) return base::Fail(err);
  return server;
}

// An early return destroys the nodes gathered so far, and their destructors end the processes and
// remove the folders.
base::Result<std::vector<std::unique_ptr<NatsServer>>> NatsServer::StartCluster(int size) {
  std::vector<std::unique_ptr<NatsServer>> nodes;
  std::set<int> taken;
  for (int i = 0; i < size; ++i) {
    std::unique_ptr<NatsServer> node(new NatsServer());
    if (base::Error err = node->Prepare(); err) return base::Fail(err);
    node->port_ = UnusedPort(taken);
    node->cluster_port_ = UnusedPort(taken);
    node->monitor_port_ = UnusedPort(taken);
    if (node->port_ == 0 || node->cluster_port_ == 0 || node->monitor_port_ == 0) {
      return base::Fail(base::Error::New("no free port"));
    }
    nodes.push_back(std::move(node));
  }
  // Routes name the peers' cluster ports, so this needs every port chosen and must come before the
  // first start. With three nodes, the first gets routes to the second and third.
  for (auto& node : nodes) {
    for (const auto& peer : nodes) {
      if (peer == node) continue;
      node->routes_.push_back("nats://127.0.0.1:" + std::to_string(peer->cluster_port_));
    }
  }
  for (auto& node : nodes) {
    if (base::Error err = node->Restart(); err) return base::Fail(err);
  }
  // A node that has not yet seen a peer retries its route about once a second.
  auto complete = [&] {
    // With a size of 3 each node must report 2 routes. A node whose monitoring endpoint does not
    // answer gives -1 and simply counts as not complete yet.
    return std::all_of(nodes.begin(), nodes.end(),
                       [&](const auto& node) { return node->Routes() == size - 1; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!complete()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(
          base::Error::New("nats cluster routes not up within 20 s; see " + nodes[0]->dir_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nodes;
}

base::Error NatsServer::Restart() {
  if (running()) return {};
  std::vector<std::string> args = {"nats-server",         "-a", "127.0.0.1",       "-p",
                                   std::to_string(port_), "-l", dir_ + "/nats.log"};
  if (cluster_port_ != 0) {
    std::string routes;
    for (const std::string& route : routes_) routes += (routes.empty() ? "" : ",") + route;
    args.insert(args.end(),
                {"--cluster_name", "tolldesk-test", "-cluster",
                 "nats://127.0.0.1:" + std::to_string(cluster_port_), "-routes", routes});
  }
  if (monitor_port_ != 0) args.insert(args.end(), {"-m", std::to_string(monitor_port_)});
  // The server's log goes to nats.log through -l; nats.out catches what the process prints to its
  // standard streams.
  base::Result<pid_t> pid = SpawnServer(args, dir_ + "/nats.out");
  if (!pid) return pid.error();
  pid_ = *pid;
  return WaitReady();
}

// pid_ is handed over by reference: if the server exits or misses the limit it becomes -1, and
// running() turns false.
base::Error NatsServer::WaitReady() {
  return WaitServerReady(pid_, "nats-server", dir_ + "/nats.log", std::chrono::seconds(10),
                         std::chrono::milliseconds(20), [this] { return Greets(port_); });
}

void NatsServer::Stop() { StopServer(pid_); }

void NatsServer::Kill() { KillServer(pid_); }

NatsServer::~NatsServer() {
  // The process must have ended before its folder goes, since it writes its log there. The
  // error_code form keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::url(const std::string& query) const {
  std::string u = "nats://" + address();
  if (!query.empty()) u += "?" + query;
  return u;
}

int NatsServer::Connections() const {
  // A stopped server is not asked at all, as another process may hold its port by now.
  return running() ? MonitorCount(monitor_port_, "/connz", "num_connections") : -1;
}

int NatsServer::Routes() const {
  return running() ? MonitorCount(monitor_port_, "/routez", "num_routes") : -1;
}

}  // namespace testsupport
