#include "http/server.h"

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/line_output.h"
#include "base/task.h"
#include "base/url.h"
#include "clog/clog.h"
#include "http/errors.h"
#include "http/listener.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Sockets and timers bound to their io_context's own executor: no type-erased executor is
// copied, compared and destroyed around every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Bytes read at a time while a handler runs, to see the client close; the connection's buffer
// bounds what is kept of a pipelined next request.
constexpr size_t kWatchBytes = 4096;
// How long Stop waits for the requests being served to be answered.
constexpr auto kStopWait = std::chrono::seconds(2);
// How long a connection closed after an error keeps draining the client's unread bytes, so that
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string FormatAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The query's pairs; a pair with a malformed escape is left out rather than failing the rest.
base::Query LenientQuery(std::string_view raw) {
  if (raw.empty()) return {};
  if (auto q = base::ParseQuery(raw)) return *std::move(q);
  base::Query out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    if (auto q = base::ParseQuery(raw.substr(start, amp - start))) {
      for (auto& [k, v] : q->pairs()) out.Add(k, v);
    }
    start = amp + 1;
  }
  return out;
}

// The response as it goes on the wire: status line, the writer's headers in order, the framing
// headers, the body. Written straight into one buffer (one send, no serializer): a status of
// 1xx, 204 or 304 has no body and no length; a HEAD answer announces the length of the body it
// leaves out; "Connection" says what differs from the version's default.
std::string SerializeResponse(unsigned version, const ResponseWriter& writer, bool keep_alive,
                              bool head) {
  const int status = writer.status();
  const std::string& body = writer.body();
  std::string out;
  out.reserve(128 + body.size());
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  fmt::format_to(std::back_inserter(out), "{} ", status);
  out.append(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
  out.append("\r\n");
  for (const auto& [name, value] : writer.headers().fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!bodiless && !head) out.append(body);
  return out;
}

}  // namespace

// The counts of one server, and of all servers of the process.
struct StatCounters {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> refused_connections{0};
  std::atomic<uint64_t> refused_bodies{0};
  std::atomic<uint64_t> faults{0};
  std::atomic<uint64_t> body_bytes_held{0};

  ServerStats Read() const {
    return ServerStats{connections.load(), refused_connections.load(), refused_bodies.load(),
                       faults.load(), body_bytes_held.load()};
  }
};

StatCounters& ProcessCounters() {
  static StatCounters* counters = new StatCounters();  // never destroyed: read during exit
  return *counters;
}

ServerStats ProcessStats() { return ProcessCounters().Read(); }

struct Route {
  Handler chain;
  std::string path;  // as added; empty for the server's own answers
};

class Server::Impl {
 public:
  Impl(const base::Context& parent, ServerOptions options) : options_(options) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    std::tie(requests_ctx_, cancel_requests_) = base::WithCancel(ctx_);
    // One single-threaded io_context per I/O thread: a connection lives on one of them and
    // needs no strand, and the threads never contend for one scheduler.
    int n = options.io_threads > 0 ? options.io_threads : 1;
    for (int i = 0; i < n; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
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

  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  size_t next_ioc_ = 0;                    // used by the accepting thread only
  std::optional<tcp::acceptor> acceptor_;  // used on the I/O threads only after Start
  std::optional<asio::steady_timer> accept_backoff_;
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

namespace {

// One client connection, served by one coroutine on its io_context's thread from the first byte
// of its first request to its close: read a request, serve it with its route's chain, write the
// answer, and again while the connection is kept alive. All its state is touched only on that
// thread.
//
// Two helpers run beside the coroutine on the same thread: the watchdog, which closes the socket
// when a time limit passes (ending whatever the coroutine awaited on it), and, while a handler
// waits, a read-ahead that learns that the client went away.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Socket socket)
      : server_(server),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        watch_ended_(stream_.get_executor()),
        // Bounds what a client can make the connection hold besides the body being read: the
        // header, the trailer fields of a chunked body, and what is read ahead of a pipelined
        // request.
        buffer_(server.options().max_header_bytes) {
    server_.ConnectionOpened();
    beast::error_code ec;
    auto ep = stream_.remote_endpoint(ec);
    if (!ec) remote_address_ = FormatAddress(ep);
  }
  ~Connection() {
    ReleaseBody();
    server_.ConnectionClosed();
  }

  // Serves the connection until it closes. `refuse`: answer 503 and close without reading a
  // request (too many connections).
  void Start(bool refuse) {
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), Watchdog(self), asio::detached);
    asio::co_spawn(stream_.get_executor(), Run(std::move(self), refuse), asio::detached);
  }

 private:
  enum class State { kReading, kHandling, kWriting, kClosed };

  // Whatever the connection's code throws ends this connection only: it is answered 400 while
  // its request is still being read, and closed otherwise.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self, bool refuse) {
    Connection& c = *self;
    // Also when the coroutine is destroyed before it ends (a wait it awaited was dropped
    // without completing): the client does not wait for nothing, and the watchdog lets go.
    struct CloseAtEnd {
      Connection& c;
      ~CloseAtEnd() { c.Close(); }
    } close_at_end{c};
    std::exception_ptr fault;
    try {
      if (refuse) {
        auto reply = c.ReplyAndClose(503, "too many connections");
        co_await std::move(reply);
      } else {
        auto requests = c.ServeRequests();
        co_await std::move(requests);
      }
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) {
      const bool reading = c.state_ == State::kReading;
      c.Fault(fault);
      if (reading) {
        try {
          c.parser_.reset();
          auto reply = c.ReplyAndClose(400);
          co_await std::move(reply);
        } catch (...) {
        }
      }
    }
  }

  // Logs and counts an exception caught while serving.
  void Fault(std::exception_ptr fault) noexcept {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      server_.Fault(fmt::format("serve connection from {}", remote_address_), what);
    } catch (...) {
    }
  }

  // A completion handler beside the coroutine (the read-ahead) that keeps the connection alive
  // and runs `step` on it; what the step throws closes the connection.
  template <class Step>
  auto Guarded(Step step) {
    return [self = shared_from_this(), step = std::move(step)](auto&&... args) mutable {
      try {
        step(*self, std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->Fault(std::current_exception());
        self->Close();
      }
    };
  }

  // Reads and serves requests until the connection is to close.
  asio::awaitable<void> ServeRequests() {
    for (;;) {
      state_ = State::kReading;
      budget_spent_ = false;
      parser_.emplace();
      parser_->header_limit(static_cast<uint32_t>(server_.options().max_header_bytes));
      parser_->body_limit(server_.options().max_body_bytes);
      // A chunked body announces no length: its chunks take the budget as they come.
      parser_->on_chunk_header(chunk_budget_);
      SetDeadline(server_.options().read_timeout);

      beast::error_code ec;
      auto read_header = bhttp::async_read_header(stream_, buffer_, *parser_,
                                                  asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(read_header);
      if (ec) {
        auto answer = AnswerReadError(ec);
        co_await std::move(answer);
        co_return;
      }
      const auto& req = parser_->get();
      if (auto len = parser_->content_length(); len) {
        const bool too_large = *len > server_.options().max_body_bytes;
        if (too_large || !TakeBody(*len)) {
          auto reject = Reject(too_large ? server_.too_large() : server_.unavailable());
          co_await std::move(reject);
          co_return;
        }
      }
      if (!parser_->is_done() && beast::iequals(req[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto write = asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
        if (ec) co_return;
      }
      // A body that came with its header is taken from the buffer without a turn of the loop.
      if (!parser_->is_done()) ParseBuffered(ec);
      if (!ec && !parser_->is_done()) {
        auto read_body = bhttp::async_read(stream_, buffer_, *parser_,
                                           asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(read_body);
      }
      if (ec) {
        auto answer = AnswerReadError(ec);
        co_await std::move(answer);
        co_return;
      }
      auto serve = Serve();
      if (!co_await std::move(serve)) co_return;
    }
  }

  // Gives the parser what the buffer holds, as a read does before it asks the socket for more.
  // `ec` is left clear when the parser simply needs more.
  void ParseBuffered(beast::error_code& ec) {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return;
      }
      if (ec || used == 0) return;
    }
  }

  // Answers a read that failed because the client sent something that is not HTTP (or more
  // than the server takes); any other failure (the client went away, a time limit) is left to
  // the caller's close.
  asio::awaitable<void> AnswerReadError(beast::error_code ec) {
    int status = 0;
    if (budget_spent_) {
      auto reject = Reject(server_.unavailable());
      co_await std::move(reject);
      co_return;
    }
    if (ec == bhttp::error::body_limit) {
      auto reject = Reject(server_.too_large());
      co_await std::move(reject);
      co_return;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      // The buffer overflows when trailer fields (or a header read in pieces) pass the limit.
      status = 431;
    } else if (ec == bhttp::error::partial_message) {
      // The client half-closed in the middle of a request: it may still read an answer.
      status = 400;
    } else if (ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream) {
      status = 400;
    }
    if (status == 0) co_return;
    auto reply = ReplyAndClose(status);
    co_await std::move(reply);
  }

  // Takes `n` more bytes of the server's body budget for the request being read.
  bool TakeBody(uint64_t n) {
    if (n == 0) return true;
    if (!server_.ReserveBody(static_cast<size_t>(n))) return false;
    body_reserved_ += static_cast<size_t>(n);
    return true;
  }
  void ReleaseBody() {
    server_.ReleaseBody(body_reserved_);
    body_reserved_ = 0;
  }

  // The request of a parsed header; null when its target cannot be routed.
  std::shared_ptr<Request> BuildRequest(const bhttp::request<bhttp::string_body>& msg) {
    auto request = std::make_shared<Request>();
    request->method = std::string(msg.method_string());
    request->target = std::string(msg.target());
    std::string_view target = request->target;
    // Absolute-form targets name the host too; only the path and query route.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (!target.starts_with('/')) return nullptr;
    size_t q = target.find('?');
    auto path = base::Unescape(target.substr(0, q), false);
    if (!path) return nullptr;
    request->path = *std::move(path);
    if (q != std::string_view::npos) request->raw_query = std::string(target.substr(q + 1));
    request->query = LenientQuery(request->raw_query);
    request->headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      request->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto cl = msg[bhttp::field::content_length]; !cl.empty()) {
      // Beast has checked that it is a number.
      request->content_length = std::strtoull(std::string(cl).c_str(), nullptr, 10);
    }
    request->remote_address = remote_address_;
    keep_alive_ = msg.keep_alive();
    head_request_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    return request;
  }

  // A body that is not taken (over the limit, or over the budget of bodies held): the route's
  // chain answers it (so it is logged like any request) without the handler, and the
  // connection closes without the body being read.
  asio::awaitable<void> Reject(const Route& route) {
    ClearDeadline();
    ReleaseBody();
    auto request = BuildRequest(parser_->get());
    parser_.reset();
    if (!request) {
      auto reply = ReplyAndClose(400);
      co_await std::move(reply);
      co_return;
    }
    request->ctx = server_.requests_ctx();
    request->route = route.path;
    close_after_ = true;
    auto answer = Answer(std::move(request), route);
    co_await std::move(answer);
  }

  // Serves the request just read; false when the connection is to close.
  asio::awaitable<bool> Serve() {
    ClearDeadline();
    auto request = BuildRequest(parser_->get());
    if (!request) {
      auto reply = ReplyAndClose(400);
      co_await std::move(reply);
      co_return false;
    }
    request->body = std::move(parser_->get().body());
    parser_.reset();

    const Route& route = server_.Find(request->method, request->path);
    request->route = route.path;
    std::tie(request->ctx, cancel_request_) = base::WithCancel(server_.requests_ctx());
    // A handler that waits (another service, the disk) learns meanwhile that its client went
    // away; one that answered at once needs no watch. This runs once the handler first waits.
    asio::post(stream_.get_executor(), Guarded([](Connection& c) {
                 if (c.state_ == State::kHandling) c.ArmWatch();
               }));
    auto answer = Answer(std::move(request), route);
    co_return co_await std::move(answer);
  }

  // Serves `request` with the route's chain and writes its answer; false when the connection is
  // to close.
  asio::awaitable<bool> Answer(std::shared_ptr<Request> request, const Route& route) {
    // Stop waits for the answers of the requests being served: the count ends once the answer
    // is written, or when it cannot be (the connection closed, the coroutine destroyed). A
    // request read after the stop began (a client that kept its connection) is not served: its
    // work could outlast the I/O threads and leave done what was never answered.
    if (!server_.BeginRequest()) {
      auto refuse = ReplyAndClose(503, "the server is stopping");
      co_await std::move(refuse);
      co_return false;
    }
    state_ = State::kHandling;
    struct Served {
      Server::Impl* server;
      void End() {
        if (server) server->EndRequest();
        server = nullptr;
      }
      ~Served() { End(); }
    } served{&server_};

    ResponseWriter writer(request->query.Has("pretty"));
    auto chain = RunChain(server_, route, *request, writer);
    co_await std::move(chain);
    ReleaseBody();
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    if (peer_gone_ || state_ == State::kClosed) co_return false;
    // Once the server stops, the client is told not to send another request on this connection.
    const bool keep_alive = keep_alive_ && !server_.stopping();
    auto send =
        Send(SerializeResponse(version_, writer, keep_alive && !close_after_, head_request_));
    const bool sent = co_await std::move(send);
    served.End();
    if (!sent) co_return false;
    if (close_after_) {
      auto linger = Linger();
      co_await std::move(linger);
      co_return false;
    }
    if (!keep_alive) co_return false;
    // The read-ahead must end before the next request is read.
    auto watch = EndWatch();
    co_await std::move(watch);
    co_return !peer_gone_;
  }

  // Runs the route's chain. Whatever the chain throws is logged and counted, and answered 500.
  static asio::awaitable<void> RunChain(Server::Impl& server, const Route& route, Request& request,
                                        ResponseWriter& writer) {
    std::string fault;
    try {
      base::Error err = co_await route.chain(request, writer);
      if (err && !writer.committed()) {
        // No middleware turned the error into an answer (a server without middleware).
        writer.SetStatus(StatusOf(err));
        writer.headers().Set("Content-Type", "text/plain; charset=utf-8");
        writer.Write(StatusText(StatusOf(err)));
      }
      co_return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    server.Fault(fmt::format("serve {} {}", request.method, request.path), fault);
    writer = InternalError();
  }

  static ResponseWriter InternalError() {
    ResponseWriter writer;
    (void)writer.Text(500, "text/plain; charset=utf-8", StatusText(500));
    return writer;
  }

  // Reads ahead while a handler runs, to learn that the client went away.
  void ArmWatch() {
    if (watch_pending_ || peer_gone_ || half_closed_) return;
    if (buffer_.max_size() - buffer_.size() < kWatchBytes) return;
    watch_pending_ = true;
    stream_.async_read_some(
        buffer_.prepare(kWatchBytes),
        Guarded([](Connection& c, beast::error_code ec, size_t n) { c.OnWatch(ec, n); }));
  }

  void OnWatch(beast::error_code ec, size_t n) {
    watch_pending_ = false;
    if (!ec) buffer_.commit(n);
    if (!ec && state_ == State::kHandling) return ArmWatch();
    if (ec == asio::error::eof && state_ == State::kHandling) {
      // The client ended its side after its request. It may still read the answer (a client
      // that half-closes, as `nc -N` does), so the request goes on, for as long as a client may
      // take to send one; then it is cancelled and the connection closed. A client that has
      // gone for good resets the connection at the answer.
      half_closed_ = true;
      close_after_ = true;
      SetDeadline(server_.options().read_timeout);
    } else if (ec && ec != asio::error::operation_aborted) {
      peer_gone_ = true;
      if (cancel_request_) cancel_request_();
    }
    // Wakes EndWatch, if it waits.
    watch_ended_.cancel();
  }

  // Ends the read-ahead, if one is pending, and waits until it has.
  asio::awaitable<void> EndWatch() {
    if (!watch_pending_) co_return;
    stream_.cancel();
    while (watch_pending_) {
      watch_ended_.expires_at(std::chrono::steady_clock::time_point::max());
      beast::error_code ignored;
      auto wait = watch_ended_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(wait);
    }
  }

  // Writes an answer; false when it could not be written.
  asio::awaitable<bool> Send(std::string answer) {
    state_ = State::kWriting;
    // A client that stops reading must not hold the connection forever.
    SetDeadline(server_.options().read_timeout);
    beast::error_code ec;
    // The answer goes out once the requests that arrived with this one were handled: every
    // answer of a turn of the loop is written in one run, so a client that keeps many
    // connections is woken once for all of them instead of once for each, and its next requests
    // arrive together. An answer waits only for the work queued on this thread ahead of it.
    auto turn_end = asio::post(stream_.get_executor(), asio::use_awaitable);
    co_await std::move(turn_end);
    auto write = asio::async_write(stream_, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    co_return !ec;
  }

  // Answers a request the server could not take, then lingers; the caller closes.
  asio::awaitable<void> ReplyAndClose(int status, std::string_view why = {}) {
    close_after_ = true;
    ResponseWriter writer;
    std::string text = StatusText(status);
    if (!why.empty()) text = fmt::format("{}: {}", text, why);
    (void)writer.Text(status, "text/plain; charset=utf-8", text);
    auto send = Send(SerializeResponse(11, writer, /*keep_alive=*/false, /*head=*/false));
    if (!co_await std::move(send)) co_return;
    auto linger = Linger();
    co_await std::move(linger);
  }

  // Half-closes and throws away what the client still sends, until it closes or time is up, so
  // that the client reads the answer instead of a reset.
  asio::awaitable<void> Linger() {
    auto watch = EndWatch();
    co_await std::move(watch);
    SetDeadline(kLingerTime);
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    for (;;) {
      auto read = stream_.async_read_some(asio::buffer(discard_),
                                          asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(read);
      if (ec) co_return;
    }
  }

  void Close() noexcept {
    state_ = State::kClosed;
    ReleaseBody();
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
    // The watchdog's wait holds the connection; it goes now rather than at its expiry.
    try {
      timer_.cancel();
    } catch (...) {
    }
  }

  // Time limits. An operation still pending at the deadline ends when the socket is closed.
  // The watchdog waits for the deadline it last saw and, when it wakes before the deadline
  // (which moves on with every request), waits again for the rest: a request sets the deadline
  // without touching the timer. Only a deadline earlier than the one waited for (the short
  // linger) wakes it at once.
  void SetDeadline(base::Duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (deadline_ < timer_.expiry()) {
      try {
        timer_.cancel();
      } catch (...) {
      }
    }
  }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  static asio::awaitable<void> Watchdog(std::shared_ptr<Connection> self) {
    Connection& c = *self;
    while (c.state_ != State::kClosed) {
      c.timer_.expires_at(c.deadline_);
      beast::error_code ec;
      auto wait = c.timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(wait);
      if (c.state_ == State::kClosed) break;
      if (std::chrono::steady_clock::now() >= c.deadline_) c.Close();
    }
  }

  Server::Impl& server_;
  Socket stream_;
  Timer timer_;
  Timer watch_ended_;  // never expires: cancelled when the read-ahead ends
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_address_;
  State state_ = State::kReading;
  bool watch_pending_ = false;
  bool peer_gone_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool head_request_ = false;
  bool half_closed_ = false;  // the client ended its side while a request was served
  unsigned version_ = 11;
  base::CancelFunc cancel_request_;
  size_t body_reserved_ = 0;   // of the server's body budget, for the request being read
  bool budget_spent_ = false;  // the request being read was refused for the body budget
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> chunk_budget_ =
      [this](uint64_t size, beast::string_view, beast::error_code& ec) {
        if (TakeBody(size)) return;
        budget_spent_ = true;
        ec = bhttp::error::body_limit;
      };
  std::array<char, 4096> discard_;
};

}  // namespace

base::Error Server::Impl::Start(uint16_t port) {
  std::lock_guard lock(stop_mu_);
  if (started_ || stopped_) return base::Error::New("http server: already started");
  started_ = true;

  for (auto& [path, methods] : routes_) {
    for (auto& [method, route] : methods) route.chain = Wrap(route.chain);
  }
  auto failing = [this](const base::Error& err) {
    Handler answer = [err](Request&, ResponseWriter&) -> base::Async<base::Error> {
      co_return err;
    };
    return Route{Wrap(std::move(answer)), std::string()};
  };
  not_found_ = failing(ErrNotFound);
  not_allowed_ = failing(ErrMethodNotAllowed);
  too_large_ = failing(ErrPayloadTooLarge);
  unavailable_ = failing(ErrServiceUnavailable);

  asio::io_context& ioc = *iocs_.front();
  base::Result<tcp::acceptor> acceptor = Listen(ioc, std::nullopt, port, fmt::format(":{}", port));
  if (!acceptor) return acceptor.error();
  port_ = acceptor->local_endpoint().port();
  acceptor_.emplace(*std::move(acceptor));
  accept_backoff_.emplace(ioc);

  Accept();
  for (size_t i = 0; i < iocs_.size(); ++i) {
    asio::io_context* ioc_i = iocs_[i].get();
    io_tasks_.emplace_back(
        ctx_, "http-io-" + std::to_string(i), [this, ioc_i](const base::Context& ctx) {
          auto reg = ctx.OnCancel([ioc_i] { ioc_i->stop(); });
          // Log lines of the requests handled in one turn of the loop are written together,
          // before the thread waits for I/O again; they go out just ahead of the turn's answers,
          // which Send posts behind the turn's other requests.
          base::LineBatch log_lines(
              [ioc_i] { asio::post(*ioc_i, [] { base::LineBatch::FlushCurrent(); }); });
          // Idle threads wait for connections instead of returning for lack of work.
          auto work = asio::make_work_guard(*ioc_i);
          // A connection's steps catch what they throw; this is the last line for anything else
          // (the acceptor, a completion outside a connection), which must not end the process.
          for (;;) {
            try {
              ioc_i->run();
              return;
            } catch (const std::exception& e) {
              Fault("http I/O thread", e.what());
            } catch (...) {
              Fault("http I/O thread", "unknown exception");
            }
          }
        });
  }
  return {};
}

void Server::Impl::Accept() {
  asio::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  auto peer = std::make_shared<Socket>(target.get_executor());
  acceptor_->async_accept(*peer, [this, peer](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little instead of spinning on the error.
      accept_backoff_->expires_after(std::chrono::milliseconds(50));
      accept_backoff_->async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    beast::error_code ignored;
    peer->set_option(tcp::no_delay(true), ignored);
    const bool refuse = stats_.connections.load() >= options_.max_connections;
    if (refuse) {
      ConnectionRefused();
      if (!at_connection_limit_) {
        clog::Entry(ctx_)
            .WithField("func", "http.Server")
            .Warnf("{} connections open: new connections are answered 503 until some close",
                   options_.max_connections);
      }
    }
    at_connection_limit_ = refuse;
    try {
      std::make_shared<Connection>(*this, std::move(*peer))->Start(refuse);
    } catch (const std::exception& e) {
      Fault("accept connection", e.what());
    }
    Accept();
  });
}

void Server::Impl::Stop() {
  bool started;
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    started = started_;
  }
  if (started) {
    // No new clients and no new requests on the connections open; the requests being served
    // end (their calls to other services are cancelled with their contexts) and their answers
    // go out while the I/O threads still run.
    std::unique_lock lock(serving_mu_);
    stopping_.store(true, std::memory_order_relaxed);
    lock.unlock();
    asio::post(*iocs_.front(), [this] {
      beast::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
    });
    cancel_requests_();
    lock.lock();
    if (!served_.wait_for(lock, kStopWait, [&] { return serving_ == 0; })) {
      clog::Entry(ctx_)
          .WithField("func", "http.Server")
          .Errorf("{} requests still served after {}: stopping without their answers", serving_,
                  base::FormatDuration(kStopWait));
    }
  }
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : io_tasks_) t.Stop();
  io_tasks_.clear();
  if (acceptor_) {
    beast::error_code ignored;
    acceptor_->close(ignored);
  }
}

Server::Server(const base::Context& ctx, ServerOptions options)
    : impl_(std::make_unique<Impl>(ctx, options)) {}
Server::~Server() = default;

void Server::Use(Middleware middleware) { impl_->Use(std::move(middleware)); }
void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->Handle(std::move(method), std::move(path), std::move(handler));
}
base::Error Server::Start(uint16_t port) { return impl_->Start(port); }
uint16_t Server::port() const { return impl_->port(); }
ServerStats Server::stats() const { return impl_->stats(); }
void Server::Stop() { impl_->Stop(); }

}  // namespace http
