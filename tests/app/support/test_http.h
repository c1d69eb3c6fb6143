// Helpers for tests that talk to a server over real sockets: a blocking HTTP/1.1 client with
// time limits, a free-port finder and a pipe that collects lines (access log, log output).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolldesk::testing {

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One client connection to 127.0.0.1:port; every read gives up after `timeout`.
class Client {
 public:
  explicit Client(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& raw);
  // Ends the sending side (as `shutdown(SHUT_WR)`); the answer can still be read.
  void HalfClose();
  // Reads one response (Content-Length framed); nullopt on time-out or close before it.
  std::optional<Response> Read();
  // One line of a line protocol, without its line break; nullopt on time-out or close.
  std::optional<std::string> ReadLine();
  // True when the server closed the connection (read returns 0 or a reset) within the timeout.
  bool ServerClosed();
  void Close();
  // Closes with a reset (SO_LINGER of zero), as a client that gives up abruptly does.
  void Reset();

 private:
  int fd_ = -1;
  std::string buffered_;
  std::chrono::milliseconds timeout_;
};

// "GET /x HTTP/1.1" with Host and the extra header lines (each ending in \r\n) and the body.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& extra_headers = "", const std::string& body = "");

// Sends one request on a new connection and reads the answer.
std::optional<Response> Fetch(uint16_t port, const std::string& method, const std::string& target,
                              const std::string& extra_headers = "", const std::string& body = "");

// A pipe whose write end is handed to the code under test; lines are read back with a limit.
class LinePipe {
 public:
  LinePipe();
  ~LinePipe();
  LinePipe(const LinePipe&) = delete;
  LinePipe& operator=(const LinePipe&) = delete;

  int write_fd() const { return write_fd_; }
  // The next complete line without its line break; nullopt when none comes within `timeout`.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every line that arrives within `quiet` of the previous one.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string buffered_;
};

}  // namespace tolldesk::testing
