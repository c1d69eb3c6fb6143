// The reference for the service's HTTP server in scripts/bench: the smallest keep-alive
// HTTP/1.1 server Boost.Beast makes, in the shape of Beast's own asynchronous example (a
// tcp_stream per connection, read, answer, repeat), on as many I/O threads as the service uses.
// It answers every request with the same JSON body and nothing else: no routing, no
// middleware, no logging.
//
//   bare_beast_server PORT BODY_FILE [THREADS=2]
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& body) : stream_(std::move(socket)), body_(body) {}

  void Read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Answer();
                     });
  }

 private:
  void Answer() {
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json; charset=utf-8");
    response_.keep_alive(request_.keep_alive());
    response_.body() = body_;
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->response_.keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  const std::string& body_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT BODY_FILE [THREADS=2]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

  // One single-threaded io_context per thread, connections dealt out in turn, as the service does.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (int i = 0; i < threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*iocs[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  size_t next = 0;
  std::function<void()> accept = [&] {
    acceptor.async_accept(*iocs[next++ % iocs.size()],
                          [&](beast::error_code ec, tcp::socket socket) {
                            if (!ec) std::make_shared<Session>(std::move(socket), body)->Read();
                            accept();
                          });
  };
  accept();
  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : iocs) guards.push_back(asio::make_work_guard(*ioc));
  for (auto& ioc : iocs) runners.emplace_back([&ioc] { ioc->run(); });
  for (auto& t : runners) t.join();
  return 0;
}
