/*
 * Builds loopback sockets and pipes for tests and frames what arrives on them. Incoming bytes pass
 * through ReadMore, which appends one chunk to the owner's buffer; Read, ReadLine and NextLine
 * call it until their delimiter or length is there, then cut that part off the front. Bytes past
 * the cut stay buffered for the next call, so responses or lines that arrive together are handed
 * out one by one. Each of these calls sets one deadline at its start, so slow trickles of data
 * don't extend it.
 */
#include "test_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace tolldesk::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads more bytes into `buffer`; false on close, error or time-out.
bool ReadMore(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal resumes with only the time that
    // remains. The cast truncates, so less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[16384];
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(r));
    return true;
  }
}

}  // namespace

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port at bind; getsockname then reads back which one it
  // was.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Response::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

Client::Client(uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    // A failed connect leaves -1, which is what connected() tests and what makes Close a no-op.
    fd_ = -1;
  }
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send RST instead of
  // the normal FIN.
  linger off{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  Close();
}

void Client::HalfClose() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool Client::Send(const std::string& raw) {
  size_t done = 0;
  while (done < raw.size()) {
    // send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = send(fd_, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Response> Client::Read() {
  // Header and body share this one deadline.
  auto deadline = Clock::now() + timeout_;
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd_, buffered_, deadline)) return std::nullopt;
  }
  Response r;
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters and its code starts at offset 9, so a shorter line can't hold
  // a status.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + 9);
  // Without any header line, `line_end` is npos and the header loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Lower-casing the name lets Header find it however the server wrote it. A repeated header
      // keeps its last value.
      r.headers[base::ToLower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  // A missing Content-Length gives an empty string, which parses as 0: the body is then empty and
  // any bytes that follow stay buffered.
  size_t length = std::strtoull(r.Header("content-length").c_str(), nullptr, 10);
  while (buffered_.size() < length) {
    if (!ReadMore(fd_, buffered_, deadline)) return std::nullopt;
  }
  r.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return r;
}

std::optional<std::string> Client::ReadLine() {
  auto deadline = Clock::now() + timeout_;
  size_t nl;
  while ((nl = buffered_.find('\n')) == std::string::npos) {
    if (!ReadMore(fd_, buffered_, deadline)) return std::nullopt;
  }
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

// Reads and discards whatever still arrives until the stream ends, so responses that matter must
// be read before this call. `buffered_` is left untouched.
bool Client::ServerClosed() {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t r = read(fd_, chunk, sizeof chunk);
    if (r <= 0) return true;  // end of stream or reset
  }
}

std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& extra_headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test.local\r\n" + extra_headers;
  // A POST without a body still states "Content-Length: 0"; other methods omit the header when the
  // body is empty.
  if (!body.empty() || method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

std::optional<Response> Fetch(uint16_t port, const std::string& method, const std::string& target,
                              const std::string& extra_headers, const std::string& body) {
  Client c(port);
  if (!c.connected() || !c.Send(RawRequest(method, target, extra_headers, body)))
    return std::nullopt;
  return c.Read();
}

LinePipe::LinePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Room for many lines, so writers never wait on a test that reads late.
    fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
  }
}

LinePipe::~LinePipe() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

// The object keeps its own write end open, so the pipe gives no end of stream here and a wait for
// a missing line lasts the full timeout.
std::optional<std::string> LinePipe::NextLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t nl;
  while ((nl = buffered_.find('\n')) == std::string::npos) {
    if (!ReadMore(read_fd_, buffered_, deadline)) return std::nullopt;
  }
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

// Each line found restarts the quiet period, so the call returns only after one whole period
// without a complete line. An unfinished line stays buffered for a later call.
std::vector<std::string> LinePipe::Drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  while (auto line = NextLine(quiet)) lines.push_back(*line);
  return lines;
}

}  // namespace tolldesk::testing
