#include "support/redis/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::string Render(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += " ";
        out += Render(r->element[i]);
      }
      return out;
    }
    default:
      return std::string(r->str, r->len);
  }
}

}  // namespace

base::Result<std::string> RawCommand(const std::string& address,
                                     const std::vector<std::string>& args) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err != 0) {
    std::string text = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return base::Fail(base::Error::New("connect " + address + ": " + text));
  }
  redisSetTimeout(c, tv);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (reply == nullptr) {
    std::string text = c->errstr;
    redisFree(c);
    return base::Fail(base::Error::New(address + ": " + text));
  }
  base::Result<std::string> out = Render(reply);
  if (reply->type == REDIS_REPLY_ERROR) out = base::Fail(base::Error::New(Render(reply)));
  freeReplyObject(reply);
  redisFree(c);
  return out;
}

base::Error RedisProcess::Prepare(const std::string& name) {
  std::string templ =
      (std::filesystem::temp_directory_path() / ("tolldesk-" + name + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) return base::Error::New("mkdtemp failed");
  dir_ = templ;
  port_ = FreePort();
  if (port_ == 0) return base::Error::New("no free port");
  return {};
}

base::Error RedisProcess::Restart() {
  if (running()) return {};
  std::vector<std::string> args = Command();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out_path = dir_ + "/process.out";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error::New("cannot start " + args[0] + ": " + strerror(rc));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Error::New(args[0] + " exited at start; see " + dir_);
    }
    base::Result<std::string> pong = RawCommand(address(), {"PING"});
    if (pong && *pong == "PONG") return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return base::Error::New(args[0] + " did not answer within 10 s");
}

void RedisProcess::Stop() {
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

RedisProcess::~RedisProcess() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RedisProcess::url(const std::string& query) const {
  std::string u = "redis://" + address();
  if (!query.empty()) u += "?" + query;
  return u;
}

base::Result<std::unique_ptr<RedisServer>> RedisServer::Start(const std::string& replica_of) {
  std::unique_ptr<RedisServer> server(new RedisServer());
  server->replica_of_ = replica_of;
  if (base::Error err = server->Prepare("redis"); err) return base::Fail(err);
  if (base::Error err = server->Restart(); err) return base::Fail(err);
  return server;
}

std::vector<std::string> RedisServer::Command() const {
  std::vector<std::string> args = {"redis-server",
                                    "--port", std::to_string(port_),
                                    "--bind", "127.0.0.1",
                                    "--dir", dir_,
                                    "--save", "",
                                    "--appendonly", "no",
                                    "--daemonize", "no",
                                    "--notify-keyspace-events", "KEA",
                                    "--logfile", dir_ + "/redis.log"};
  if (!replica_of_.empty()) {
    size_t colon = replica_of_.rfind(':');
    args.insert(args.end(), {"--replicaof", replica_of_.substr(0, colon),
                             replica_of_.substr(colon + 1)});
  }
  return args;
}

base::Result<std::unique_ptr<RedisSentinel>> RedisSentinel::Start(
    const std::string& master_address, int quorum, const std::vector<std::string>& replicas) {
  std::unique_ptr<RedisSentinel> sentinel(new RedisSentinel());
  if (base::Error err = sentinel->Prepare("sentinel"); err) return base::Fail(err);
  size_t colon = master_address.rfind(':');
  std::ofstream conf(sentinel->dir_ + "/sentinel.conf");
  conf << "port " << sentinel->port_ << "\n"
       << "bind 127.0.0.1\n"
       << "daemonize no\n"
       << "dir " << sentinel->dir_ << "\n"
       << "logfile " << sentinel->dir_ << "/sentinel.log\n"
       << "sentinel monitor master " << master_address.substr(0, colon) << " "
       << master_address.substr(colon + 1) << " " << quorum << "\n"
       << "sentinel down-after-milliseconds master 1000\n"
       << "sentinel failover-timeout master 3000\n";
  for (const std::string& replica : replicas) {
    size_t at = replica.rfind(':');
    conf << "sentinel known-replica master " << replica.substr(0, at) << " "
         << replica.substr(at + 1) << "\n";
  }
  conf.close();
  if (base::Error err = sentinel->Restart(); err) return base::Fail(err);
  return sentinel;
}

std::vector<std::string> RedisSentinel::Command() const {
  return {"redis-sentinel", dir_ + "/sentinel.conf"};
}

std::string SentinelURL(const std::vector<const RedisSentinel*>& sentinels,
                        const std::string& query) {
  std::string u = "redis://";
  for (size_t i = 0; i < sentinels.size(); ++i) {
    if (i > 0) u += ",";
    u += sentinels[i]->address();
  }
  if (!query.empty()) u += "?" + query;
  return u;
}

}  // namespace testsupport
