/*
 * Runs redis-server and redis-sentinel as child processes and talks to them through hiredis. The
 * base class owns the folder, port and pid, while each derived class supplies its command line
 * through Command(). Both factories call Prepare first, since Command() needs the folder and port,
 * and then Restart, which serves for the first start as well as later ones. Readiness is judged by
 * sending PING through RawCommand, the same helper tests use for set-up. Destruction ends the
 * process before its folder is deleted.
 */
#include "support/redis/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process/server_process.h"

namespace testsupport {
namespace {

// Turns a reply into text, calling itself for arrays, so nested arrays come out flat: [1, [2,
// nil]] gives "1 2 (nil)". An empty array gives an empty string.
std::string Render(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += " ";
        out += Render(r->element[i]);
      }
      return out;
    }
    // Statuses, strings and errors carry their text in str and len. Using the length keeps zero
    // bytes inside a value. An error nested in an array, such as one failed command within EXEC,
    // therefore becomes plain text and does not fail the call.
    default: return std::string(r->str, r->len);
  }
}

}  // namespace

base::Result<std::string> RawCommand(const std::string& address,
                                     const std::vector<std::string>& args) {
  return RawCommands(address, {args});
}

// All commands share one connection because MULTI and its queued commands belong to the connection
// that sent them. The address must hold a colon followed by a number, as std::stoi throws
// otherwise.
base::Result<std::string> RawCommands(const std::string& address,
                                      const std::vector<std::vector<std::string>>& commands) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err != 0) {
    // errstr lives inside the context, so it is copied before redisFree. A null context means that
    // hiredis could not even allocate one.
    std::string text = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return base::Fail(base::Error::New("connect " + address + ": " + text));
  }
  // The connect timeout covers connecting only; this one bounds each later read and write, so a
  // paused server cannot hang the test.
  redisSetTimeout(c, tv);
  base::Result<std::string> out;
  for (const std::vector<std::string>& args : commands) {
    // argv points into the strings of `args`, which outlive the call. Passing lengths along keeps
    // blanks and zero bytes within one argument, with no quoting needed.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    // No reply at all means that the connection failed or timed out. hiredis cannot use such a
    // context again, so the remaining commands are dropped.
    if (reply == nullptr) {
      std::string text = c->errstr;
      redisFree(c);
      return base::Fail(base::Error::New(address + ": " + text));
    }
    // Each reply overwrites the one before, so the last one is returned. Rendering copies the text
    // and has to come before freeReplyObject.
    out = Render(reply);
    if (reply->type == REDIS_REPLY_ERROR) out = base::Fail(base::Error::New(Render(reply)));
    freeReplyObject(reply);
    // Leaves the loop rather than returning, so that the context is freed below on this path too.
    if (!out) break;
  }
  redisFree(c);
  return out;
}

// dir_ is set before a port is sought, so the destructor removes the folder even when no port is
// found.
base::Error RedisProcess::Prepare(const std::string& name) {
  base::Result<std::string> dir = MakeTempDir(name);
  if (!dir) return dir.error();
  dir_ = *dir;
  port_ = FreePort();
  if (port_ == 0) return base::Error::New("no free port");
  return {};
}

// Does nothing when the process already runs. The command line is built anew on each call from the
// same port and folder, which is why clients find the server at its old address.
base::Error RedisProcess::Restart() {
  if (running()) return {};
  std::vector<std::string> args = Command();
  base::Result<pid_t> pid = SpawnServer(args, dir_ + "/process.out");
  if (!pid) return pid.error();
  pid_ = *pid;
  // pid_ is passed by reference: if the wait fails it is set to -1, and running() then reports
  // false.
  return WaitServerReady(pid_, args[0], dir_, std::chrono::seconds(10),
                         std::chrono::milliseconds(20), [this] {
                           base::Result<std::string> pong = RawCommand(address(), {"PING"});
                           return pong && *pong == "PONG";
                         });
}

void RedisProcess::Stop() { StopServer(pid_); }

void RedisProcess::Kill() { KillServer(pid_); }

// The process must be gone before remove_all, or it could still write into the folder. Removal
// errors go to `ec` because a destructor must not throw.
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
  // Set before Restart, which reads it through Command().
  server->replica_of_ = replica_of;
  if (base::Error err = server->Prepare("redis"); err) return base::Fail(err);
  if (base::Error err = server->Restart(); err) return base::Fail(err);
  return server;
}

std::vector<std::string> RedisServer::Command() const {
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--notify-keyspace-events",
                                   "KEA",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  if (!replica_of_.empty()) {
    size_t colon = replica_of_.rfind(':');
    args.insert(args.end(),
                {"--replicaof", replica_of_.substr(0, colon), replica_of_.substr(colon + 1)});
  }
  return args;
}

base::Result<std::unique_ptr<RedisSentinel>> RedisSentinel::Start(
    const std::string& master_address, int quorum, const std::vector<std::string>& replicas) {
  std::unique_ptr<RedisSentinel> sentinel(new RedisSentinel());
  if (base::Error err = sentinel->Prepare("sentinel"); err) return base::Fail(err);
  size_t colon = master_address.rfind(':');
  // Sentinel takes its settings from a file that it also rewrites with what it learns, so the file
  // lies in the process's own writable folder. It is written only here; a later Restart reads it
  // as Sentinel left it.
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
  // These lines refer to the name "master", so they come after the monitor line that declares it.
  for (const std::string& replica : replicas) {
    size_t at = replica.rfind(':');
    conf << "sentinel known-replica master " << replica.substr(0, at) << " "
         << replica.substr(at + 1) << "\n";
  }
  // Flushes the file to disk before the process starts and reads it.
  conf.close();
  if (base::Error err = sentinel->Restart(); err) return base::Fail(err);
  return sentinel;
}

std::vector<std::string> RedisSentinel::Command() const {
  return {"redis-sentinel", dir_ + "/sentinel.conf"};
}

// The pointers are dereferenced unchecked, so none may be null; the sentinels are only read and
// stay the caller's.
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
