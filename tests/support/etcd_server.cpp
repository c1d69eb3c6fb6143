/*
 * Runs real etcd processes on loopback ports for tests, alone or as a cluster. Make reserves a
 * directory, a name and two ports, Spawn starts the process from them, and WaitReady holds the
 * caller until the health document reports true. The directory and ports belong to the object and
 * not to the process, so a server that was stopped or killed can be started again on the same data
 * and address. Destroying the object stops the process and deletes its directory.
 */
#include "support/etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/process/server_process.h"

namespace testsupport {

namespace {

// One HTTP GET of etcd's health document; true when it reports health.
bool Healthy(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = false;
  const std::string request =
      fmt::format("GET /health HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  // MSG_NOSIGNAL turns a connection closed by the other side into an error; otherwise SIGPIPE
  // could end the whole test program. A partial send counts as not healthy.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[1024];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    // With HTTP/1.0 the server closes the connection after its answer, which ends the read loop. A
    // server that answers but reports "false" is not ready yet.
    ok = answer.find("\"health\":\"true\"") != std::string::npos;
  }
  close(fd);
  return ok;
}

}  // namespace

// Prepares a server without starting it.
base::Result<std::unique_ptr<EtcdServer>> EtcdServer::Make(std::string name) {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  base::Result<std::string> dir = MakeTempDir("etcd");
  if (!dir) return base::Fail(dir.error());
  server->dir_ = *dir;
  server->name_ = std::move(name);
  server->client_port_ = FreePort();
  server->peer_port_ = FreePort();
  while (server->peer_port_ == server->client_port_) server->peer_port_ = FreePort();
  if (server->client_port_ == 0 || server->peer_port_ == 0) {
    return base::Fail(base::Error::New("no free port"));
  }
  server->initial_cluster_ = server->name_ + "=" + server->peerURL();
  return server;
}

base::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(std::vector<std::string> extra_args) {
  base::Result<std::unique_ptr<EtcdServer>> server = Make("default");
  if (!server) return server;
  (*server)->extra_args_ = std::move(extra_args);
  // The extra arguments must be set by now, since Spawn reads them. On failure the server object
  // is destroyed on return, and its directory goes with it.
  if (base::Error err = (*server)->Restart(); err) return base::Fail(err);
  return server;
}

base::Result<std::vector<std::unique_ptr<EtcdServer>>> EtcdServer::StartCluster(size_t members) {
  // The ports are free when picked but may be taken by another test's server before a member
  // binds them; such a member exits at start, and a cluster on fresh ports is tried again.
  base::Result<std::vector<std::unique_ptr<EtcdServer>>> cluster = StartClusterOnce(members);
  // Three attempts in all. A failed attempt has already destroyed its members, so nothing of it is
  // running when the next one picks new ports.
  for (int attempt = 1; attempt < 3 && !cluster; ++attempt) cluster = StartClusterOnce(members);
  return cluster;
}

base::Result<std::vector<std::unique_ptr<EtcdServer>>> EtcdServer::StartClusterOnce(
    size_t members) {
  std::vector<std::unique_ptr<EtcdServer>> servers;
  std::string cluster;
  for (size_t i = 0; i < members; ++i) {
    base::Result<std::unique_ptr<EtcdServer>> server = Make(fmt::format("m{}", i + 1));
    if (!server) return base::Fail(server.error());
    // Grows to a comma-separated list, "m1=...,m2=...". It is complete only after the loop, so no
    // member can be started inside it.
    cluster += (cluster.empty() ? "" : ",") + (*server)->initial_cluster_;
    servers.push_back(std::move(*server));
  }
  // A member is healthy only once a quorum runs, so all start before any is waited for.
  for (auto& server : servers) {
    // Every member needs the same full list on its command line, so it is set before Spawn.
    server->initial_cluster_ = cluster;
    if (base::Error err = server->Spawn(); err) return base::Fail(err);
  }
  for (auto& server : servers) {
    if (base::Error err = server->WaitReady(); err) return base::Fail(err);
  }
  return servers;
}

std::string EtcdServer::peerURL() const { return fmt::format("http://127.0.0.1:{}", peer_port_); }

base::Error EtcdServer::Restart() {
  // Does nothing for a server that is already running, so a second process never competes for the
  // same ports and data directory.
  if (running()) return {};
  // While the server was down its ports were free, and the kernel may have lent one to another
  // test's connection as its local port for a moment: the server then exits at start, and is
  // started again after a pause.
  base::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    err = Spawn();
    if (!err) err = WaitReady();
    // Only a server that exited at start is tried again; success or another error returns at once.
    // Five attempts mean at most four pauses, 800 ms together.
    if (!err || err.text().find("exited at start") == std::string::npos) return err;
  }
  return err;
}

base::Error EtcdServer::Spawn() {
  const std::string client = fmt::format("http://127.0.0.1:{}", client_port_);
  const std::string peer = peerURL();
  std::vector<std::string> args = {"etcd",
                                   "--name",
                                   name_,
                                   "--data-dir",
                                   dir_ + "/data",
                                   "--listen-client-urls",
                                   client,
                                   "--advertise-client-urls",
                                   client,
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   initial_cluster_,
                                   "--log-level",
                                   "error",
                                   "--logger",
                                   "zap"};
  // The caller's arguments come after the fixed ones.
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  base::Result<pid_t> pid = SpawnServer(args, dir_ + "/etcd.log");
  if (!pid) return pid.error();
  pid_ = *pid;
  return {};
}

// Readiness is judged by the health document and not by an open port, so a cluster member that
// still lacks a quorum keeps the caller waiting.
base::Error EtcdServer::WaitReady() {
  return WaitServerReady(pid_, "etcd", dir_ + "/etcd.log", std::chrono::seconds(20),
                         std::chrono::milliseconds(50), [this] { return Healthy(client_port_); });
}

void EtcdServer::Stop() {
  // A process held by SIGSTOP does not act on a termination request until it is continued, so a
  // paused server is woken first.
  Resume();
  StopServer(pid_);
}

void EtcdServer::Kill() { KillServer(pid_); }

void EtcdServer::Pause() {
  // The guard matters: kill with pid 0 would signal the test's own process group. A paused server
  // keeps its ports and connections but answers nothing, like a hung one.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void EtcdServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

EtcdServer::~EtcdServer() {
  Stop();
  std::error_code ec;
  // The process is stopped first so that it no longer writes here. The error code overload reports
  // a failed removal without throwing from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdServer::endpoint() const { return fmt::format("127.0.0.1:{}", client_port_); }

std::string EtcdServer::url(const std::string& query) const {
  std::string u = "etcd://" + endpoint();
  if (!query.empty()) u += "?" + query;
  return u;
}

}  // namespace testsupport
