// The inside of a Server, shared by the server's own code (listening, accepting, stopping) and
// the connections it serves. Not for users of the library: they see server.h only.
//
// Thread-safety: as Server says; what is used by the accepting thread only says so.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/task.h"
#include "clog/clog.h"
#include "http/server.h"

namespace http {

// Sockets and timers bound to their io_context's own executor: no type-erased executor is
// copied, compared and destroyed around every operation.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The counts of one server, and of all servers of the process.
struct StatCounters {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> refused_connections{0};
  std::atomic<uint64_t> refused_bodies{0};
  std::atomic<uint64_t> faults{0};
  std::atomic<uint64_t> body_bytes_held{0};
  std::atomic<uint64_t> failed_handshakes{0};

  ServerStats Read() const {
    ServerStats s;
    s.connections = connections.load();
    s.refused_connections = refused_connections.load();
    s.refused_bodies = refused_bodies.load();
    s.faults = faults.load();
    s.body_bytes_held = body_bytes_held.load();
    s.failed_handshakes = failed_handshakes.load();
    return s;
  }
};

StatCounters& ProcessCounters();

struct Route {
  Handler chain;
  std::string path;  // as added; empty for the server's own answers
};

class Server::Impl {
 public:
  Impl(const base::Context& parent, ServerOptions options) : options_(std::move(options)) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    std::tie(requests_ctx_, cancel_requests_) = base::WithCancel(ctx_);
    // One single-threaded io_context per I/O thread: a connection lives on one of them and
    // needs no strand, and the threads never contend for one scheduler.
    int n = options_.io_threads > 0 ? options_.io_threads : 1;
    for (int i = 0; i < n; ++i) iocs_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  ~Impl() {
    Stop();
    cancel_();
  }

  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }

  void Handle(std::string method, std::string path, Handler h) {
    auto& methods = routes_[path];
    methods[std::move(method)] = Route{std::move(h), path};
  }

  base::Error Start(uint16_t port);
  uint16_t port() const { return port_.load(); }
  void Stop();

  // The route of a request: a built chain, or the not-found / method-not-allowed chain.
  const Route& Find(const std::string& method, const std::string& path) const {
    auto it = routes_.find(path);
    if (it == routes_.end()) return not_found_;
    auto m = it->second.find(method);
    if (m == it->second.end()) return not_allowed_;
    return m->second;
  }

  const Route& too_large() const { return too_large_; }
  const Route& unavailable() const { return unavailable_; }

  const ServerOptions& options() const { return options_; }
  const base::Context& ctx() const { return ctx_; }
  // The parent of every request's context, cancelled when the server stops.
  const base::Context& requests_ctx() const { return requests_ctx_; }
  // The context of every connection's TLS session; null for a plain server. Set by Start.
  boost::asio::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

  // Counts a request that is to be served, whose answer Stop waits for; false once Stop began,
  // and then the request is not served. Stop closes this door under the same lock as it reads
  // the count, so the count it waits on only falls: a request that began is answered before the
  // I/O threads end.
  bool BeginRequest() {
    std::lock_guard lock(serving_mu_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    ++serving_;
    return true;
  }
  void EndRequest() {
    std::lock_guard lock(serving_mu_);
    if (--serving_ == 0) served_.notify_all();
  }
  // True once Stop began: answers say that the connection closes after them.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Takes `n` bytes of the body budget; false (taking nothing) when they do not fit.
  bool ReserveBody(size_t n) {
    uint64_t held = stats_.body_bytes_held.load(std::memory_order_relaxed);
    const uint64_t budget = options_.max_body_bytes_held;
    do {
      if (held > budget || n > budget - held) {
        Count(&StatCounters::refused_bodies, 1);
        return false;
      }
    } while (!stats_.body_bytes_held.compare_exchange_weak(held, held + n));
    ProcessCounters().body_bytes_held += n;
    return true;
  }
  void ReleaseBody(size_t n) { Count(&StatCounters::body_bytes_held, -static_cast<int64_t>(n)); }

  void ConnectionOpened() { Count(&StatCounters::connections, 1); }
  void ConnectionClosed() { Count(&StatCounters::connections, -1); }
  void ConnectionRefused() { Count(&StatCounters::refused_connections, 1); }

  // Logs and counts an exception caught while serving; `where` says what was being done.
  void Fault(std::string_view where, std::string_view what) {
    Count(&StatCounters::faults, 1);
    clog::Entry(ctx_).WithField("func", "http.Server").Errorf("{} error: {}", where, what);
  }

  // Counts a client whose TLS handshake failed. Scanners, health probes and clients with a
  // certificate the server does not trust do this all the time: it is the client's failure,
  // worth a debug line, not the server's.
  void HandshakeFailed(std::string_view remote_address, std::string_view why) {
    Count(&StatCounters::failed_handshakes, 1);
    clog::Entry(ctx_)
        .WithField("func", "http.Server")
        .Debugf("TLS handshake with {} failed: {}", remote_address, why);
  }

  ServerStats stats() const { return stats_.Read(); }

 private:
  Handler Wrap(Handler h) const {
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    return h;
  }
  void Accept();
  // Adds `delta` to this server's count and the process's.
  void Count(std::atomic<uint64_t> StatCounters::*counter, int64_t delta) {
    (stats_.*counter).fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    (ProcessCounters().*counter).fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }

  const ServerOptions options_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context requests_ctx_;
  base::CancelFunc cancel_requests_;
  std::vector<Middleware> middlewares_;
  // Built before Start, read-only afterwards.
  std::unordered_map<std::string, std::map<std::string, Route>> routes_;
  Route not_found_;
  Route not_allowed_;
  Route too_large_;
  Route unavailable_;
  // Made by Start, read-only afterwards (OpenSSL guards the session cache inside it).
  std::optional<boost::asio::ssl::context> tls_;

  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  size_t next_ioc_ = 0;  // used by the accepting thread only
  // Used on the I/O threads only after Start.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> accept_backoff_;
  std::atomic<uint16_t> port_{0};
  StatCounters stats_;
  bool at_connection_limit_ = false;  // used by the accepting thread only
  std::vector<base::Task> io_tasks_;
  std::mutex serving_mu_;
  std::condition_variable served_;
  size_t serving_ = 0;  // guarded by serving_mu_
  // Set under serving_mu_; read without it only to shape answers.
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  bool started_ = false;  // guarded by stop_mu_
  bool stopped_ = false;  // guarded by stop_mu_
};

}  // namespace http
