#include "support/nats/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
  const bool ok = recv(fd, buf, sizeof(buf), MSG_WAITALL) == 5 && std::string_view(buf, 5) == "INFO ";
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<NatsServer>> NatsServer::Start() {
  std::unique_ptr<NatsServer> server(new NatsServer());
  base::Result<std::string> dir = MakeTempDir("nats");
  if (!dir) return base::Fail(dir.error());
  server->dir_ = *dir;
  server->port_ = FreePort();
  if (server->port_ == 0) return base::Fail(base::Error::New("no free port"));
  if (base::Error err = server->Restart(); err) return base::Fail(err);
  return server;
}

base::Error NatsServer::Restart() {
  if (running()) return {};
  std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_),
                                   "-l", dir_ + "/nats.log"};
  base::Result<pid_t> pid = SpawnServer(args, dir_ + "/nats.out");
  if (!pid) return pid.error();
  pid_ = *pid;
  return WaitReady();
}

base::Error NatsServer::WaitReady() {
  return WaitServerReady(pid_, "nats-server", dir_ + "/nats.log", std::chrono::seconds(10),
                         std::chrono::milliseconds(20), [this] { return Greets(port_); });
}

void NatsServer::Stop() { StopServer(pid_); }

NatsServer::~NatsServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::url(const std::string& query) const {
  std::string u = "nats://" + address();
  if (!query.empty()) u += "?" + query;
  return u;
}

}  // namespace testsupport
