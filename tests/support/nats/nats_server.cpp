#include "support/nats/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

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
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out_path = dir_ + "/nats.out";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "nats-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error::New("cannot start nats-server: " + std::string(strerror(rc)));
  pid_ = pid;
  return WaitReady();
}

base::Error NatsServer::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Error::New("nats-server exited at start; see " + dir_ + "/nats.log");
    }
    if (Greets(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return base::Error::New("nats-server did not become ready within 10 s");
}

void NatsServer::Stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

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
