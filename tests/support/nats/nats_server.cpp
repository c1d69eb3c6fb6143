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

#include "support/process/server_process.h"
#include <vector>

namespace testsupport {

namespace {

// True when a connection to the port is greeted with the server's INFO line.
bool Greets(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    char buf[5] = {0};
    ok = recv(fd, buf, sizeof(buf), MSG_WAITALL) == 5 && std::string_view(buf, 5) == "INFO ";
  }
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<NatsServer>> NatsServer::Start() {
  std::unique_ptr<NatsServer> server(new NatsServer());
  std::string templ = (std::filesystem::temp_directory_path() / "tolldesk-nats-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return base::Fail(base::Error::New("mkdtemp failed"));
  server->dir_ = templ;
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
