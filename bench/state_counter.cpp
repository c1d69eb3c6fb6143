// Counts the messages that arrive on a NATS subject, for scripts/bench to check that every state
// report the gateway accepted was relayed. Subscribes to TOPIC on the nats-server at URL
// ("nats://host:port"), writes "ready" on standard output once the server has taken the
// subscription, and from then on keeps the running count in FILE (replaced whole, so a reader
// never sees half a number) until SIGINT or SIGTERM.
//
//   state_counter URL TOPIC FILE
//
// It speaks the client protocol itself and only frames the messages, without copying or
// decoding them: it shares the machine with the gateway it measures, so what it costs per
// message is taken from the gateway's rate.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void WriteCount(const std::string& file, uint64_t count) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << count << '\n';
  }
  std::rename(tmp.c_str(), file.c_str());
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "state_counter: %s\n", why.c_str());
  return 1;
}

// Reports why the connection cannot go on; false, for the readers that stop on it.
bool Broken(const std::string& why) {
  Fail(why);
  return false;
}

int Dial(std::string_view url, std::string* error) {
  constexpr std::string_view kScheme = "nats://";
  if (!url.starts_with(kScheme)) {
    *error = "only nats:// URLs are counted: " + std::string(url);
    return -1;
  }
  std::string_view hostport = url.substr(kScheme.size());
  const size_t colon = hostport.rfind(':');
  const std::string host(colon == std::string_view::npos ? hostport : hostport.substr(0, colon));
  const std::string port(colon == std::string_view::npos ? "4222" : hostport.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "resolve " + std::string(hostport) + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) *error = "connect " + std::string(hostport) + ": " + std::strerror(errno);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Frames what the server sends: counts "MSG" frames, answers "PING", reports "-ERR", and tells
// when the first "PONG" came (the server has taken everything sent before the PING).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads what is there (waiting up to `wait_ms`) and frames it; false when the connection
  // ended or the server reported an error.
  bool Pump(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (buf_.size() - end_ < 64 * 1024) buf_.resize(buf_.size() + 256 * 1024);
    const ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n < 0) return errno == EINTR;
    if (n == 0) return Broken("the server closed the connection");
    end_ += static_cast<size_t>(n);
    return Frame();
  }

  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  bool ponged() const { return ponged_; }

 private:
  bool Frame() {
    std::string_view rest(buf_.data() + begin_, end_ - begin_);
    for (;;) {
      if (skip_ > 0) {
        const size_t n = std::min(skip_, rest.size());
        skip_ -= n;
        rest.remove_prefix(n);
        if (skip_ > 0) break;
      }
      const size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      if (line.starts_with("MSG ")) {
        // MSG <subject> <sid> [reply-to] <#bytes>: the payload and its CRLF follow.
        const std::string_view size = line.substr(line.rfind(' ') + 1);
        size_t bytes = 0;
        std::from_chars(size.data(), size.data() + size.size(), bytes);
        skip_ = bytes + 2;
        count_.fetch_add(1, std::memory_order_relaxed);
      } else if (line == "PING") {
        if (!SendAll(fd_, "PONG\r\n")) return Broken("send PONG failed");
      } else if (line == "PONG") {
        ponged_ = true;
      } else if (line.starts_with("-ERR")) {
        return Broken(std::string(line));
      }
    }
    begin_ = end_ - rest.size();
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ > buf_.size() / 2) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return true;
  }

  const int fd_;
  std::string buf_;
  size_t begin_ = 0;  // unframed bytes are buf_[begin_, end_)
  size_t end_ = 0;
  size_t skip_ = 0;  // payload bytes (with their CRLF) still to pass over
  bool ponged_ = false;
  std::atomic<uint64_t> count_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL TOPIC FILE\n", argv[0]);
    return 2;
  }
  const std::string topic = argv[2];
  const std::string file = argv[3];
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  const int fd = Dial(argv[1], &error);
  if (fd < 0) return Fail(error);
  if (!SendAll(fd,
               "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"state_counter\"}\r\nSUB " +
                   topic + " 1\r\nPING\r\n")) {
    return Fail("send SUB failed");
  }
  Reader reader(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reader.ponged()) {
    if (!reader.Pump(100)) return 1;
    if (std::chrono::steady_clock::now() > deadline) return Fail("no answer to PING within 10 s");
  }
  WriteCount(file, 0);
  std::printf("ready\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread pump([&] {
    while (!done.load()) {
      if (!reader.Pump(100)) {
        failed = true;
        kill(getpid(), SIGTERM);
        return;
      }
    }
  });
  std::thread writer([&] {
    uint64_t written = 0;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const uint64_t now = reader.count(); now != written) WriteCount(file, written = now);
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  pump.join();
  writer.join();
  close(fd);
  WriteCount(file, reader.count());
  return failed ? 1 : 0;
}
