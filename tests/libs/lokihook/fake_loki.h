// A minimal HTTP server on 127.0.0.1 standing in for Loki in tests, and a strict reader of the
// push body.
//
// The server handles one connection at a time on its own thread. It either answers every
// request with a fixed status, or (silent mode) accepts connections, reads the request and
// never answers, holding the connection open until the server is destroyed. With a certificate
// and key it speaks TLS (https), reading each request in blocking calls.
//
// Thread-safety: all public members may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/strings.h"

namespace lokihook::testing {

class FakeLoki {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // keys in lower case
    std::string body;
    std::chrono::steady_clock::time_point received;
  };

  // Listens on 127.0.0.1:`port` (0: any free port). ok() is false when the port is taken.
  explicit FakeLoki(int status = 204, bool silent = false, int port = 0,
                    std::string reply_body = "", bool start = true)
      : status_(status), silent_(silent), reply_body_(std::move(reply_body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    if (start) thread_ = std::thread([this] { Serve(); });
  }

  // The same, over TLS with the PEM certificate and key in the given files.
  FakeLoki(const std::string& cert_file, const std::string& key_file)
      : FakeLoki(204, false, 0, "", false) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(tls_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }

  ~FakeLoki() {
    if (thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    for (int fd : held_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/loki/api/v1/push") const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Waits until `pred(requests)` holds or the timeout passes; returns whether it holds.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(requests_); });
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([n](const std::vector<Request>& r) { return r.size() >= n; }, timeout);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) continue;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (tls_ != nullptr) {
        ServeTls(fd);
        continue;
      }
      std::optional<Request> request = ReadRequest(fd);
      if (request) {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(*request));
        cv_.notify_all();
      }
      if (silent_) {
        held_.push_back(fd);
        continue;
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " Status\r\nContent-Length: " + std::to_string(reply_body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + reply_body_;
      [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  // One request over TLS, answered with the fixed status; a failed handshake is no request.
  void ServeTls(int fd) {
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[65536];
      size_t header_end = std::string::npos;
      size_t length = 0;
      while (header_end == std::string::npos || data.size() < header_end + 4 + length) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos &&
            (header_end = data.find("\r\n\r\n")) != std::string::npos) {
          Request head = ParseHead(data.substr(0, header_end));
          if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
            length = std::stoul(it->second);
          }
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + length) {
        Request request = ParseHead(data.substr(0, header_end));
        request.body = data.substr(header_end + 4, length);
        request.received = std::chrono::steady_clock::now();
        {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(request));
          cv_.notify_all();
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                            " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  std::optional<Request> ReadRequest(int fd) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    char buf[65536];
    while (header_end == std::string::npos || data.size() < header_end + 4 + content_length) {
      if (!WaitReadable(fd)) return std::nullopt;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          Request parsed = ParseHead(data.substr(0, header_end));
          if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end()) {
            content_length = std::stoul(it->second);
          }
        }
      }
    }
    Request request = ParseHead(data.substr(0, header_end));
    request.body = data.substr(header_end + 4, content_length);
    request.received = std::chrono::steady_clock::now();
    return request;
  }

  static Request ParseHead(const std::string& head) {
    Request r;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        const std::string key = base::ToLower(line.substr(0, colon));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[key] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
    return r;
  }

  const int status_;
  const bool silent_;
  const std::string reply_body_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<int> held_;  // touched by the server thread, then by the destructor after join
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;
};

// A push body read back: it must have exactly the form
// {"streams":[{"labels":"...","entries":[{"ts":"...","line":"..."},...]}]}.
struct PushBody {
  std::string labels;
  std::vector<std::pair<std::string, std::string>> entries;  // ts, line
};

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view s) : s_(s) {}
  bool Lit(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  bool AtEnd() const { return i_ == s_.size(); }
  // A string literal; handles the escapes the writer produces (ASCII \u escapes only).
  std::optional<std::string> Str() {
    if (!Lit("\"")) return std::nullopt;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          unsigned long code = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          if (code > 0x7f) return std::nullopt;
          out += static_cast<char>(code);
          break;
        }
        default: return std::nullopt;
      }
    }
    if (!Lit("\"")) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

inline std::optional<PushBody> ParsePushBody(std::string_view body) {
  JsonCursor c(body);
  PushBody out;
  if (!c.Lit(R"({"streams":[{"labels":)")) return std::nullopt;
  auto labels = c.Str();
  if (!labels || !c.Lit(R"(,"entries":[)")) return std::nullopt;
  out.labels = *labels;
  bool first = true;
  while (!c.Lit("]")) {
    if (!first && !c.Lit(",")) return std::nullopt;
    first = false;
    if (!c.Lit(R"({"ts":)")) return std::nullopt;
    auto ts = c.Str();
    if (!ts || !c.Lit(R"(,"line":)")) return std::nullopt;
    auto line = c.Str();
    if (!line || !c.Lit("}")) return std::nullopt;
    out.entries.emplace_back(*ts, *line);
  }
  if (!c.Lit("}]}") || !c.AtEnd()) return std::nullopt;
  return out;
}

// All lines of all requests, in order; fails the caller's expectations through nullopt when a
// body is malformed.
inline std::optional<std::vector<std::string>> AllLines(
    const std::vector<FakeLoki::Request>& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    auto body = ParsePushBody(r.body);
    if (!body) return std::nullopt;
    for (auto& [ts, line] : body->entries) lines.push_back(line);
  }
  return lines;
}

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace lokihook::testing
