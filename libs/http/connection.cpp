#include "http/connection.h"

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/url.h"
#include "http/errors.h"
#include "http/tls.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Bytes read at a time while a handler runs, to see the client close; the connection's buffer
// bounds what is kept of a pipelined next request.
constexpr size_t kWatchBytes = 4096;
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

// The TLS session of a connection, over its socket.
using TlsStream = asio::ssl::stream<Socket>;

// One client connection, served by one coroutine on its io_context's thread from the first byte
// of its first request to its close: read a request, serve it with its route's chain, write the
// answer, and again while the connection is kept alive. All its state is touched only on that
// thread. `Stream` is the socket itself (plain HTTP) or a TLS session over it; what differs is
// said where it does, and the plain connection pays nothing for the other.
//
// Two helpers run beside the coroutine on the same thread: the watchdog, which closes the socket
// when a time limit passes (ending whatever the coroutine awaited on it), and, while a handler
// waits, a read-ahead that learns that the client went away.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `stream_args` follow the socket in the stream's constructor (the TLS context).
  template <class... StreamArgs>
  Connection(Server::Impl& server, Socket socket, StreamArgs&... stream_args)
      : server_(server),
        stream_(std::move(socket), stream_args...),
        timer_(stream_.get_executor()),
        watch_ended_(stream_.get_executor()),
        // Bounds what a client can make the connection hold besides the body being read: the
        // header, the trailer fields of a chunked body, and what is read ahead of a pipelined
        // request.
        buffer_(server.options().max_header_bytes) {
    server_.ConnectionOpened();
    beast::error_code ec;
    auto ep = Lowest().remote_endpoint(ec);
    if (!ec) remote_address_ = FormatAddress(ep);
  }
  ~Connection() {
    ReleaseBody();
    server_.ConnectionClosed();
  }

  // Serves the connection until it closes. `refuse`: answer 503 and close without reading a
  // request (too many connections).
  void Start(bool refuse) {
    auto self = this->shared_from_this();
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
      if constexpr (kTls) {
        auto handshake = c.Handshake(refuse);
        if (!co_await std::move(handshake)) co_return;
      }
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
      // Nothing can be answered on a TLS session that was never set up.
      const bool reading = c.state_ == State::kReading && c.secured_;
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

  // The TLS handshake, bounded like the read of a request; false when it failed, and the
  // connection is to close without a word. A connection refused for the limit gets no more
  // time than a refused plain one gets to take its answer: its place is wanted.
  asio::awaitable<bool> Handshake(bool refuse) {
    const base::Duration limit = server_.options().read_timeout;
    SetDeadline(refuse ? std::min<base::Duration>(limit, kLingerTime) : limit);
    beast::error_code ec;
    auto handshake = stream_.async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshake);
    if (ec) {
      // The socket closed by the watchdog reads as an aborted operation.
      const std::string why = ec == asio::error::operation_aborted ? "timed out" : ec.message();
      server_.HandshakeFailed(remote_address_, why);
      co_return false;
    }
    secured_ = true;
    peer_ = TlsPeerOf(stream_.native_handle());
    co_return true;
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
    return [self = this->shared_from_this(), step = std::move(step)](auto&&... args) mutable {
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
    if constexpr (kTls) request->tls = peer_;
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
    if (!keep_alive) {
      if constexpr (kTls) {
        auto watch = EndWatch();
        co_await std::move(watch);
        auto notify = CloseNotify();
        co_await std::move(notify);
      }
      co_return false;
    }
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
    if (EndOfInput(ec) && state_ == State::kHandling) {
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

  // The client ended its side: a TCP end, and over TLS also its close_notify.
  static bool EndOfInput(const beast::error_code& ec) {
    if constexpr (kTls) {
      return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    } else {
      return ec == asio::error::eof;
    }
  }

  // Ends the read-ahead, if one is pending, and waits until it has.
  asio::awaitable<void> EndWatch() {
    if (!watch_pending_) co_return;
    Lowest().cancel();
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
  // that the client reads the answer instead of a reset. Over TLS what comes after the server's
  // close_notify is not worth decrypting: the socket's bytes are thrown away as they are.
  asio::awaitable<void> Linger() {
    auto watch = EndWatch();
    co_await std::move(watch);
    SetDeadline(kLingerTime);
    if constexpr (kTls) {
      auto notify = CloseNotify();
      co_await std::move(notify);
    }
    beast::error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_send, ec);
    for (;;) {
      auto read = Lowest().async_read_some(asio::buffer(discard_),
                                           asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(read);
      if (ec) co_return;
    }
  }

  // Tells the client that nothing more comes (a TLS close_notify), without waiting for the
  // client's own: the connection closes next, whatever the client does.
  asio::awaitable<void> CloseNotify() {
    if (!secured_ || peer_gone_ || state_ == State::kClosed) co_return;
    SSL* ssl = stream_.native_handle();
    // Taken as if the client's had come, the shutdown sends the server's and ends there.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    SetDeadline(kLingerTime);
    beast::error_code ignored;
    auto shutdown = stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(shutdown);
  }

  Socket& Lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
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
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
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
  Stream stream_;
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
  // Over TLS: the handshake is done, and what it established about the client. A plain
  // connection is as ready as it gets from the start.
  bool secured_ = !kTls;
  std::shared_ptr<const TlsPeer> peer_;
};

}  // namespace

void ServeConnection(Server::Impl& server, Socket socket, bool refuse) {
  if (asio::ssl::context* tls = server.tls()) {
    std::make_shared<Connection<TlsStream>>(server, std::move(socket), *tls)->Start(refuse);
  } else {
    std::make_shared<Connection<Socket>>(server, std::move(socket))->Start(refuse);
  }
}

}  // namespace http
