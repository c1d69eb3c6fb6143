// Real redis-server and redis-sentinel processes for tests.
//
// Each process runs on a free loopback port in a fresh temporary folder that is removed with
// it. A server keeps nothing on disk (--save '' --appendonly no) and publishes keyspace
// notifications of every class (notify-keyspace-events KEA), which the store watcher needs.
// A start is waited for with a bounded readiness check (a PING answered); Stop and Start again
// keep the same port, so a client sees the same server go away and come back.
//
// Thread-safety: used by one test thread; port() and address() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

// One redis-server or redis-sentinel process.
class RedisProcess {
 public:
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;
  ~RedisProcess();

  // Terminates the process and waits for it to end (killing it after 10 seconds).
  void Stop();
  // Ends the process with SIGKILL, as a crash would: clients, replicas and sentinels see the
  // connection drop with no goodbye.
  void Kill();
  // Starts the stopped process again on the same port and waits until it answers PING.
  base::Error Restart();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // "redis://127.0.0.1:<port>" with "?<query>" when the query is not empty.
  std::string url(const std::string& query = "") const;
  const std::string& dir() const { return dir_; }

 protected:
  RedisProcess() = default;
  base::Error Prepare(const std::string& name);
  virtual std::vector<std::string> Command() const = 0;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string program_;
};

class RedisServer : public RedisProcess {
 public:
  // A server on a free port; with `replica_of` ("host:port") a replica of that server.
  static base::Result<std::unique_ptr<RedisServer>> Start(const std::string& replica_of = "");

 protected:
  std::vector<std::string> Command() const override;

 private:
  std::string replica_of_;
};

class RedisSentinel : public RedisProcess {
 public:
  // A sentinel monitoring the master named "master" at `master_address` with the given quorum,
  // taking a master for down after one second without answer. `replicas` ("host:port") are
  // known to it from the start, so a failover needs no wait for their discovery.
  static base::Result<std::unique_ptr<RedisSentinel>> Start(
      const std::string& master_address, int quorum, const std::vector<std::string>& replicas = {});

 protected:
  std::vector<std::string> Command() const override;
};

// "redis://a,b,c" for the sentinels' addresses, with "?<query>" when not empty.
std::string SentinelURL(const std::vector<const RedisSentinel*>& sentinels,
                        const std::string& query = "");

// Sends one command to the process at `address` over a fresh connection and returns the reply
// as text: a status or string as it is, an integer in decimal, an array as its elements joined
// by blanks, nil as "(nil)"; an error reply is an error. For test set-up only.
base::Result<std::string> RawCommand(const std::string& address,
                                     const std::vector<std::string>& args);
// Sends the commands one after another over one fresh connection (a MULTI ... EXEC works) and
// returns the last reply as RawCommand does; the first error reply ends it and is the error.
base::Result<std::string> RawCommands(const std::string& address,
                                      const std::vector<std::vector<std::string>>& commands);

}  // namespace testsupport
