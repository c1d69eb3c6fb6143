// One blocking connection to a Redis server over hiredis, and the reply conversion. Internal to
// the client library.
//
// Thread-safety: a Conn is used by one thread at a time (the pool hands it out exclusively).
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "redis/client.h"

namespace redis::internal {

// A failure of the connection itself (as opposed to an error reply): the connection is unusable
// afterwards.
struct ConnError {
  base::Error error;
  bool timeout = false;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects within `dial_timeout` and sets the read and write time-out.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& addr,
                                                  base::Duration dial_timeout,
                                                  base::Duration io_timeout);

  // Sends one command and reads its reply. An error reply is a Reply of type kError.
  std::expected<Reply, ConnError> Exec(const std::vector<std::string>& args);
  // Sends every command in one write, then reads one reply per command.
  std::expected<std::vector<Reply>, ConnError> ExecPipeline(
      const std::vector<std::vector<std::string>>& cmds);

  // Queues a command in the output buffer without sending it.
  void Append(const std::vector<std::string>& args);
  // Writes the output buffer out (blocking within the write time-out).
  std::expected<void, ConnError> Flush();
  // Reads what the socket has now (after poll said it is readable).
  std::expected<void, ConnError> ReadSome();
  // A complete reply already read, if any.
  std::expected<std::optional<Reply>, ConnError> TakeBuffered();

  // Changes the socket time-outs when `io_timeout` differs from the current one.
  void SetTimeout(base::Duration io_timeout);

  int fd() const { return ctx_->fd; }
  const std::string& addr() const { return addr_; }
  uint64_t generation = 0;  // of the master address it was made for

 private:
  Conn(redisContext* ctx, std::string addr, base::Duration timeout)
      : ctx_(ctx), addr_(std::move(addr)), timeout_(timeout) {}
  ConnError Failure() const;

  redisContext* ctx_;
  std::string addr_;
  base::Duration timeout_;
};

Reply Convert(const redisReply* reply);

}  // namespace redis::internal
