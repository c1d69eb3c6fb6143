/*
 * Wraps a hiredis context and turns its C replies into Reply values that own their data. Dial
 * opens the connection and sets its time-outs. After that, Exec and ExecPipeline queue commands
 * and block for the answers, while Append, Flush, ReadSome and TakeBuffered do the same work in
 * steps for a caller that polls the socket itself. Both ways share one output buffer and one reply
 * stream, so a reply left unread by one would be taken by the other.
 */
#include "redis/conn.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace redis::internal {
namespace {

// A zero timeval switches a socket time-out off, so zero and negative durations become 1 ms. 1500
// ms gives tv_sec 1 and tv_usec 500000.
timeval ToTimeval(base::Duration d) {
  if (d <= base::Duration::zero()) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Splits "host:port" and "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  // The last colon starts the port, so the colons of an IPv6 address stay in the host:
  // "[::1]:6379" gives "::1" and 6379.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
    // Checked after each digit, so a long run of digits is refused before `port` can overflow.
    if (port > 65535) return false;
  }
  return true;
}

}  // namespace

// Copies the whole tree, nested arrays by recursion, so the caller can free the hiredis reply
// right after. Types without a case of their own become kNil.
Reply Convert(const redisReply* reply) {
  Reply out;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(Convert(reply->element[i]));
      break;
    default: out.type = Reply::Type::kNil;
  }
  return out;
}

Conn::~Conn() { redisFree(ctx_); }

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, base::Duration dial_timeout,
                                               base::Duration io_timeout) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, host, port)) {
    return base::Fail(base::Error::New(fmt::format("redis: invalid address {}", addr)));
  }
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, ToTimeval(dial_timeout));
  if (ctx == nullptr) {
    return base::Fail(base::Error::New(fmt::format("redis: dial {}: out of memory", addr)));
  }
  if (ctx->err != 0) {
    // `errstr` lives inside the context, so the text is built before the context is freed.
    std::string text = fmt::format("redis: dial {}: {}", addr, ctx->errstr);
    redisFree(ctx);
    return base::Fail(base::Error::New(std::move(text)));
  }
  redisEnableKeepAlive(ctx);
  redisSetTimeout(ctx, ToTimeval(io_timeout));
  return std::unique_ptr<Conn>(new Conn(ctx, addr, io_timeout));
}

void Conn::SetTimeout(base::Duration io_timeout) {
  if (io_timeout == timeout_) return;
  redisSetTimeout(ctx_, ToTimeval(io_timeout));
  timeout_ = io_timeout;
}

// Reads the error hiredis left in the context, so it is meant for right after a failed call. An
// expired socket time-out surfaces as EAGAIN, which hiredis reports as a plain I/O error; only the
// message text tells it apart.
ConnError Conn::Failure() const {
  bool timeout = ctx_->err == REDIS_ERR_IO && std::strcmp(ctx_->errstr, std::strerror(EAGAIN)) == 0;
  std::string reason = timeout ? "i/o timeout" : std::string(ctx_->errstr);
  if (ctx_->err == REDIS_ERR_EOF) reason = "EOF";
  return ConnError{base::Error::New(fmt::format("redis: {}: {}", addr_, reason)), timeout};
}

void Conn::Append(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // The lengths go along with the pointers, so arguments may contain NUL bytes. hiredis formats
  // the command into its own buffer, so `args` need not outlive the call.
  redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data());
}

std::expected<void, ConnError> Conn::Flush() {
  int done = 0;
  // One call may write only part of the buffer; `done` is set once it is empty.
  while (!done) {
    if (redisBufferWrite(ctx_, &done) == REDIS_ERR) return std::unexpected(Failure());
  }
  return {};
}

std::expected<void, ConnError> Conn::ReadSome() {
  if (redisBufferRead(ctx_) == REDIS_ERR) return std::unexpected(Failure());
  return {};
}

std::expected<std::optional<Reply>, ConnError> Conn::TakeBuffered() {
  void* raw = nullptr;
  if (redisGetReplyFromReader(ctx_, &raw) == REDIS_ERR) return std::unexpected(Failure());
  // No error and no reply: what has been read so far does not complete one. One read can also
  // bring several replies, so callers repeat this until it comes back empty.
  if (raw == nullptr) return std::optional<Reply>();
  auto* reply = static_cast<redisReply*>(raw);
  Reply out = Convert(reply);
  freeReplyObject(reply);
  return std::optional<Reply>(std::move(out));
}

std::expected<Reply, ConnError> Conn::Exec(const std::vector<std::string>& args) {
  Append(args);
  void* raw = nullptr;
  // redisGetReply first writes out the output buffer, then blocks until a reply is complete.
  if (redisGetReply(ctx_, &raw) == REDIS_ERR || raw == nullptr) return std::unexpected(Failure());
  auto* reply = static_cast<redisReply*>(raw);
  Reply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

std::expected<std::vector<Reply>, ConnError> Conn::ExecPipeline(
    const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& cmd : cmds) Append(cmd);
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // The first pass sends all queued commands. A failure part-way discards the replies already
    // collected, though the server may have run those commands.
    if (redisGetReply(ctx_, &raw) == REDIS_ERR || raw == nullptr) {
      return std::unexpected(Failure());
    }
    auto* reply = static_cast<redisReply*>(raw);
    replies.push_back(Convert(reply));
    freeReplyObject(reply);
  }
  return replies;
}

}  // namespace redis::internal
