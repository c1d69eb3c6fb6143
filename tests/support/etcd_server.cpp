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

namespace testsupport {

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// One HTTP GET of etcd's health document; true when it reports health.
bool Healthy(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request =
        fmt::format("GET /health HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[1024];
      ssize_t n = 0;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
      ok = answer.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(std::vector<std::string> extra_args) {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  std::string templ = (std::filesystem::temp_directory_path() / "tolldesk-etcd-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return base::Fail(base::Error::New("mkdtemp failed"));
  server->dir_ = templ;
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
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = dir_ + "/etcd.log";

  pid_t pid = fork();
  if (pid < 0) return base::Error::New("fork failed");
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execvp("etcd", argv.data());
    _exit(127);
  }
  pid_ = pid;
  return WaitReady();
}

base::Error EtcdServer::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Error::New("etcd exited at start; see " + dir_ + "/etcd.log");
    }
    if (Healthy(client_port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return base::Error::New("etcd did not become ready within 20 s");
}

void EtcdServer::Stop() {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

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
