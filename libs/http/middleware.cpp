/*
 * Wraps a request's handler chain in functions that log, tag or trace it, and turns a returned
 * error into a JSON answer. The logging and dumping wrappers await the rest of the chain first,
 * then call WriteError, so what they record is the final answer. They share no state between
 * requests; the request id travels through the response headers. Each wrapper passes the chain's
 * error on to its own caller.
 */
#include "http/middleware.h"

#include <charconv>
#include <chrono>
#include <concepts>
#include <random>
#include <string>

#include "base/duration.h"
#include "base/json_writer.h"
#include "base/line_output.h"
#include "base/strings.h"
#include "base/time.h"
#include "clog/clog.h"
#include "http/errors.h"

namespace http {

namespace {

constexpr std::string_view kRequestIdHeader = "X-Request-Id";

// The keys of the access line are plain names, which JSON writes as they are.
void AppendKey(std::string& out, std::string_view key) {
  // The leading comma relies on an earlier member: LogAccess writes "time" by hand before the
  // first call.
  out += ",\"";
  out += key;
  out += "\":";
}

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  base::AppendJsonString(out, value);
}

void AppendNumber(std::string& out, std::string_view key, std::integral auto value) {
  AppendKey(out, key);
  // Enough for any 64-bit value: at most 20 characters, sign included.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

// 32 letters and digits, each drawn uniformly: six random bits at a time, those naming one of
// the 62 characters kept, the two others thrown away.
std::string NewRequestID() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so drawing an id takes no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id(32, '\0');
  size_t filled = 0;
  while (filled < id.size()) {
    // One 64-bit draw yields ten groups of six bits; the top four bits go unused. A group of 61
    // gives '9', while 62 and 63 are skipped without advancing `filled`, so an id may need several
    // draws.
    for (uint64_t bits = rng(), left = 10; left > 0 && filled < id.size(); --left, bits >>= 6) {
      const auto pick = static_cast<size_t>(bits & 63);
      if (pick < kAlphabet.size()) id[filled++] = kAlphabet[pick];
    }
  }
  return id;
}

}  // namespace

void WriteError(const base::Error& err, ResponseWriter& w) {
  // The committed check lets nested middleware each call this for the same error: only the first
  // call answers.
  if (!err || w.committed()) return;
  int status = StatusOf(err);
  std::string body = "{\"message\":";
  base::AppendJsonString(body, StatusText(status));
  body.push_back('}');
  (void)w.JSON(status, body);
}

namespace {

// The rest of the chain, then the access log line of its answer.
base::Async<base::Error> LogAccess(int fd, const ClientIP& client_ip, const Handler& next,
                                   Request& req, ResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err = co_await next(req, w);
  WriteError(err, w);
  base::Duration latency = std::chrono::steady_clock::now() - start;

  // A client's own id wins; otherwise the one RequestID put on the response is used. Without
  // either the field is empty.
  std::string_view id = req.headers.Get(kRequestIdHeader);
  if (id.empty()) id = w.headers().Get(kRequestIdHeader);
  std::string line;
  line.reserve(384 + req.target.size());
  // An RFC 3339 text has nothing that JSON escapes.
  line.append("{\"time\":\"");
  base::Time::Now().AppendRFC3339Nano(line);
  line += '"';
  AppendField(line, "id", id);
  if (client_ip) {
    AppendField(line, "remote_ip", client_ip(req));
  } else {
    AppendField(line, "remote_ip", PeerIP(req));
  }
  AppendField(line, "host", req.headers.Get("Host"));
  AppendField(line, "method", req.method);
  AppendField(line, "uri", req.target);
  AppendField(line, "user_agent", req.headers.Get("User-Agent"));
  AppendNumber(line, "status", w.status());
  AppendField(line, "error", err ? std::string_view(err.text()) : std::string_view());
  AppendNumber(line, "latency", latency.count());
  AppendField(line, "latency_human", base::FormatDuration(latency));
  // The announced length, so a body sent without Content-Length counts as 0 here.
  AppendNumber(line, "bytes_in", req.content_length);
  AppendNumber(line, "bytes_out", w.body().size());
  line.append("}\n");
  base::WriteLines(fd, line);
  co_return err;
}

base::Async<base::Error> DumpBodies(const clog::LogEntry& entry, const Handler& next, Request& req,
                                    ResponseWriter& w) {
  base::Error err = co_await next(req, w);
  WriteError(err, w);
  // Checked after the chain has run, so a disabled trace level costs no formatting.
  if (entry.Enabled(clog::Level::kTrace)) {
    if (!req.body.empty()) entry.Tracef("request: {}", req.body);
    if (!w.body().empty()) entry.Tracef("response: {}", w.body());
  }
  co_return err;
}

}  // namespace

Middleware AccessLog(int fd, ClientIP client_ip) {
  return [fd, client_ip = std::move(client_ip)](Handler next) -> Handler {
    // Not a coroutine itself: it hands LogAccess references to its captures, so this handler must
    // outlive the returned coroutine.
    return [fd, client_ip, next = std::move(next)](Request& req, ResponseWriter& w) {
      return LogAccess(fd, client_ip, next, req, w);
    };
  };
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, ResponseWriter& w) {
      std::string id(req.headers.Get(kRequestIdHeader));
      if (id.empty()) id = NewRequestID();
      // Set before the chain runs, so error answers carry the id too and an enclosing AccessLog
      // can read it.
      w.headers().Set(std::string(kRequestIdHeader), std::move(id));
      return next(req, w);
    };
  };
}

Middleware BodyDump(const base::Context& ctx) {
  auto entry = clog::Entry(ctx).WithField("func", "http.BodyDump");
  return [entry](Handler next) -> Handler {
    return [entry, next = std::move(next)](Request& req, ResponseWriter& w) {
      // A plain prefix test on the raw target, so "/metrics?x=1" and "/metricsfoo" both bypass the
      // dump.
      if (req.target.starts_with("/metrics")) return next(req, w);
      return DumpBodies(entry, next, req, w);
    };
  };
}

}  // namespace http
