// A small Redis client: a lazily filled pool of blocking connections to one server, or to the
// master that a set of Sentinel servers names, with time-outs, retries and failover following.
//
// Commands are always sent as argument vectors, so user data is never parsed as part of a
// command. A server error reply to a command fails Do with the server's text; a missing value
// is a Reply of type kNil, not an error.
//
// Failover: with several addresses the client asks the Sentinel servers, in order, for the
// master named `master_name`, and asks again when the master stops answering, when a command is
// refused with READONLY (the server became a replica) or when a new connection finds that the
// server's ROLE is not master. Connections made for an earlier master are dropped, so writes
// never go to a replica.
//
// Thread-safety: Client is safe for concurrent use from many threads. Reply is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace redis {

namespace internal {
class Conn;
struct ConnError;
}  // namespace internal

// One reply of the server.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };

  Type type = Type::kNil;
  std::string str;              // kStatus, kString, kError
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

// The client is closed: every later command fails with this error.
extern const base::Error ErrClosed;  // "redis: client is closed"
// No connection of the pool became free within the pool time-out.
extern const base::Error ErrPoolTimeout;  // "redis: connection pool timeout"

struct Options {
  // One address host:port: that server. Several: Sentinel servers naming the master.
  std::vector<std::string> addrs;
  std::string master_name = "master";
  base::Duration dial_timeout = std::chrono::seconds(5);
  base::Duration read_timeout = std::chrono::seconds(3);
  base::Duration write_timeout = std::chrono::seconds(3);
  // Retries of a command that failed on the connection or with a transient server error
  // (READONLY, LOADING, MASTERDOWN, TRYAGAIN); an error reply of the command itself is final.
  int max_retries = 3;
  base::Duration min_retry_backoff = std::chrono::milliseconds(8);
  base::Duration max_retry_backoff = std::chrono::milliseconds(512);
  // Open connections at most; 0 means 10 per processor.
  int pool_size = 0;
};

// "host:port,host:port" split at every ","; an empty part is dropped. No part at all gives the
// error "redis: invalid endpoint".
base::Result<std::vector<std::string>> SplitEndpoints(std::string_view endpoints);

class Client {
 public:
  // Never contacts a server: connections are made on first use.
  static std::shared_ptr<Client> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and waits for its reply. `ctx` is looked at before each attempt and
  // during the back-off between attempts; its deadline, when earlier, shortens the time-outs.
  base::Result<Reply> Do(const base::Context& ctx, const std::vector<std::string>& args);

  // Sends several commands on one connection in one write and reads their replies in order
  // (a pipeline, not a transaction). The outer error is a failure of the connection, retried as
  // Do retries one (never after a time-out); an error reply of one command is that command's
  // Reply of type kError, not retried.
  base::Result<std::vector<Reply>> DoPipeline(const base::Context& ctx,
                                              const std::vector<std::vector<std::string>>& cmds);

  // The address of the server commands go to: the one address, or the master the Sentinel
  // servers name now (asking them when not known).
  base::Result<std::string> MasterAddr(const base::Context& ctx);

  // Closes every connection and every subscriber made from this client; later commands fail
  // with ErrClosed. Idempotent.
  void Close();
  bool closed() const;

  const Options& options() const { return options_; }

 private:
  friend class Subscriber;
  struct Impl;
  explicit Client(Options options);
  base::Result<std::unique_ptr<internal::Conn>> Attempt(const base::Context& ctx, int attempt,
                                                        base::Error& last);
  // After a failed exchange on `conn`: true when the failure is final; `last` is its error.
  bool DropFailed(std::unique_ptr<internal::Conn> conn, const internal::ConnError& failure,
                  base::Error& last);
  // The attempts of one call, at most max_retries + 1: each sends with `send` on a connection
  // to the master; a failed exchange goes through DropFailed. What the server answered goes to
  // `take` with the connection, which returns the call's result, or nothing to try again
  // (after setting `last`).
  template <typename T, typename Send, typename Take>
  base::Result<T> WithRetries(const base::Context& ctx, const Send& send, const Take& take);

  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
