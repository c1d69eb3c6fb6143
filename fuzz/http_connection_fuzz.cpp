// Raw bytes on a connection to the service's HTTP server: the server (with the service's
// middleware chain, its access log going to /dev/null) is started once per process on a free
// loopback port with a body-echoing POST route and a GET route. Each input is written on a fresh
// connection whose sending side is then closed, and the answer is read until the server closes
// or two seconds pass. Nothing is asserted about the answer: the server must stay up and sound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/http_host.h"
#include "base/context.h"
#include "clog/clog.h"
#include "http/server.h"

// The server lives as long as the process, and is stopped when the process exits normally so
// that its threads do not outlive what they use. Held in a global, not only by its threads, so
// that the leak checker sees it is still in use.
http::Server* fuzz_http_server = nullptr;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(2);

uint16_t ServerPort() {
  static const uint16_t port = [] {
    clog::SetLevel(clog::Level::kPanic);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) {
      std::perror("open /dev/null");
      std::abort();
    }
    tolldesk::app::HttpHostOptions options;
    options.access_log_fd = devnull;
    options.server.io_threads = 1;
    options.server.read_timeout = std::chrono::seconds(1);
    auto* server = tolldesk::app::HttpServer(base::Context::Background(), options).release();
    fuzz_http_server = server;
    server->Handle("POST", "/echo",
                   [](http::Request& req, http::ResponseWriter& w) -> base::Async<base::Error> {
                     co_return w.Text(200, "application/octet-stream", req.body);
                   });
    server->Handle("GET", "/state",
                   [](http::Request& req, http::ResponseWriter& w) -> base::Async<base::Error> {
                     co_return w.XML(200, req.query.Has("pretty") ? "<a>\n  <b>1</b>\n</a>"
                                                                  : "<a><b>1</b></a>");
                   });
    if (base::Error err = server->Start(0); err) {
      std::fprintf(stderr, "http server: %s\n", err.text().c_str());
      std::abort();
    }
    std::atexit([] { fuzz_http_server->Stop(); });
    return server->port();
  }();
  return port;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on the socket until `deadline`; false when the time is up.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = ServerPort();
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) {
    std::perror("socket");
    std::abort();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    std::perror("connect");
    std::abort();
  }

  // Writes and reads interleave, so that a server answering before it has read everything
  // (or not reading at all) cannot block the writer.
  size_t written = 0;
  bool write_closed = false;
  char answer[4096];
  for (;;) {
    const short events = write_closed ? POLLIN : POLLIN | POLLOUT;
    if (!WaitFor(sock.get(), events, deadline)) break;
    if (!write_closed) {
      const ssize_t n = ::send(sock.get(), data + written, size - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      if (written == size || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::shutdown(sock.get(), SHUT_WR);
        write_closed = true;
      }
    }
    const ssize_t r = ::recv(sock.get(), answer, sizeof answer, 0);
    if (r == 0) break;  // the server closed
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  return 0;
}
