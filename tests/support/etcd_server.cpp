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
  const std::string request = fmt::format("GET /health HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[1024];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ok = answer.find("\"health\":\"true\"") != std::string::npos;
  }
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(std::vector<std::string> extra_args) {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  base::Result<std::string> dir = MakeTempDir("etcd");
  if (!dir) return base::Fail(dir.error());
  server->dir_ = *dir;
  server->client_port_ = FreePort();
  server->peer_port_ = FreePort();
  while (server->peer_port_ == server->client_port_) server->peer_port_ = FreePort();
  if (server->client_port_ == 0 || server->peer_port_ == 0) {
    return base::Fail(base::Error::New("no free port"));
  }
  server->extra_args_ = std::move(extra_args);
  if (base::Error err = server->Restart(); err) return base::Fail(err);
  return server;
}

base::Error EtcdServer::Restart() {
  if (running()) return {};
  const std::string client = fmt::format("http://127.0.0.1:{}", client_port_);
  const std::string peer = fmt::format("http://127.0.0.1:{}", peer_port_);
  std::vector<std::string> args = {"etcd",
                                   "--name", "default",
                                   "--data-dir", dir_ + "/data",
                                   "--listen-client-urls", client,
                                   "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer,
                                   "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", "default=" + peer,
                                   "--log-level", "error",
                                   "--logger", "zap"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  base::Result<pid_t> pid = SpawnServer(args, dir_ + "/etcd.log");
  if (!pid) return pid.error();
  pid_ = *pid;
  return WaitReady();
}

base::Error EtcdServer::WaitReady() {
  return WaitServerReady(pid_, "etcd", dir_ + "/etcd.log", std::chrono::seconds(20),
                         std::chrono::milliseconds(50), [this] { return Healthy(client_port_); });
}

void EtcdServer::Stop() { StopServer(pid_); }

EtcdServer::~EtcdServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdServer::endpoint() const { return fmt::format("127.0.0.1:{}", client_port_); }

std::string EtcdServer::url(const std::string& query) const {
  std::string u = "etcd://" + endpoint();
  if (!query.empty()) u += "?" + query;
  return u;
}

}  // namespace testsupport
