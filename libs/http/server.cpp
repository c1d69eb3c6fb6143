#include "http/server.h"

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include "base/line_output.h"
#include "clog/clog.h"
#include "http/connection.h"
#include "http/errors.h"
#include "http/listener.h"
#include "http/server_impl.h"
#include "http/tls.h"

namespace http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long Stop waits for the requests being served to be answered.
constexpr auto kStopWait = std::chrono::seconds(2);

}  // namespace

StatCounters& ProcessCounters() {
  static StatCounters* counters = new StatCounters();  // never destroyed: read during exit
  return *counters;
}

ServerStats ProcessStats() { return ProcessCounters().Read(); }

base::Error Server::Impl::Start(uint16_t port) {
  std::lock_guard lock(stop_mu_);
  if (started_ || stopped_) return base::Error::New("http server: already started");
  started_ = true;

  if (options_.tls) {
    auto tls = NewTlsContext(*options_.tls);
    if (!tls) return tls.error();
    tls_.emplace(*std::move(tls));
  }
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
  acceptor_->async_accept(*peer, [this, peer](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little instead of spinning on the error.
      accept_backoff_->expires_after(std::chrono::milliseconds(50));
      accept_backoff_->async_wait([this](boost::system::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    boost::system::error_code ignored;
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
      ServeConnection(*this, std::move(*peer), refuse);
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
      boost::system::error_code ignored;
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
    boost::system::error_code ignored;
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
