/*
 * Answers one-line text commands over TCP, among them statistics and a thread list read afresh
 * from /proc for each command. Start binds the port through Impl::Listen, which queues the first
 * accept before starting the task that runs the io_context. An accepted connection becomes a
 * Session, which alternates between Read and Answer until an error, a timeout or "quit" closes it.
 * Handlers run one at a time on that task's thread, so the sessions and the connection count need
 * no lock.
 */
#include "app/diagnostics.h"

#include <unistd.h>

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"
#include "base/task.h"
#include "http/listener.h"

namespace tolldesk::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Counts the newline too: a line may have 1023 characters before its '\n'; a full buffer without
// one fails the read.
constexpr size_t kMaxLine = 1024;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a "Key:\tvalue" line of a /proc status file.
std::string StatusField(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow at once, so a key that is only the prefix of a longer field name does
    // not match.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::string(base::TrimSpace(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return "";
}

// An error ends the count early, so an unreadable directory gives 0. For /proc/self/fd the count
// includes the descriptor opened to list it.
size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

base::Duration Uptime() {
  std::string stat = ReadFile("/proc/self/stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return base::Duration(0);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The text starts at field 3, the state, and the loop leaves field 22 in `field`: the start time
  // in clock ticks since boot. With 100 ticks a second, 50000 is 500 s; at a system uptime of 800
  // s the process has run for 300 s.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  double start = std::strtod(field.c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double system = std::strtod(ReadFile("/proc/uptime").c_str(), nullptr);
  auto secs = std::chrono::duration<double>(system - start);
  return std::chrono::duration_cast<base::Duration>(secs);
}

std::string Stats() {
  std::string status = ReadFile("/proc/self/status");
  std::string rss = StatusField(status, "VmRSS");  // "1234 kB"
  // Parsing stops at the space before the unit: "1234 kB" gives 1234 * 1024 = 1263616 bytes, and a
  // missing field gives 0.
  uint64_t rss_bytes = std::strtoull(rss.c_str(), nullptr, 10) * 1024;
  return fmt::format("uptime: {}\nthreads: {}\nopen files: {}\nresident memory: {} bytes\n",
                     base::FormatDuration(Uptime()), CountEntries("/proc/self/task"),
                     CountEntries("/proc/self/fd"), rss_bytes);
}

std::string Threads() {
  std::vector<std::pair<long, std::string>> rows;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string status = ReadFile(it->path().string() + "/status");
    if (status.empty()) continue;  // the thread ended meanwhile
    long tid = std::strtol(it->path().filename().c_str(), nullptr, 10);
    rows.emplace_back(tid, fmt::format("{} {} {}", tid, StatusField(status, "Name"),
                                       StatusField(status, "State")));
  }
  // Sorts by the numeric id, so 999 comes before 1000, which sorting the text would reverse.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& [tid, row] : rows) out.append(row).push_back('\n');
  return out;
}

constexpr std::string_view kHelp =
    "version  the service's version and commit\n"
    "stats    uptime, threads, open files, resident memory\n"
    "threads  each thread: id, name, state\n"
    "help     this list\n"
    "quit     close the connection\n";

}  // namespace

std::string DiagnosticsAnswer(const DiagnosticsOptions& options, std::string_view command) {
  command = base::TrimSpace(command);
  if (command == "version")
    return fmt::format("tolldesk {} commit {}\n", options.version, options.commit);
  if (command == "stats") return Stats();
  if (command == "threads") return Threads();
  if (command == "help") return std::string(kHelp);
  if (command == "quit") return "bye\n";
  return fmt::format("unknown command {}; try help\n", base::Quote(command));
}

class DiagnosticsAgent::Impl {
 public:
  Impl(const base::Context& ctx, DiagnosticsOptions options)
      : ctx_(ctx), options_(std::move(options)), acceptor_(ioc_) {}

  ~Impl() {
    // Makes run() return without waiting for pending reads or accepts; the sessions their handlers
    // hold are released when ioc_ is destroyed.
    ioc_.stop();
    task_.Stop();
  }

  base::Error Listen() {
    const std::string& address = options_.address;
    std::string_view addr = address;
    // The last colon separates the port, so "[::1]:6091" splits into "[::1]" and "6091"; the
    // brackets are then removed, and an empty host means all IPv4 interfaces.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return http::ListenError(address, "address", asio::error::invalid_argument);
    }
    std::string host(addr.substr(0, colon));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return http::ListenError(address, "address", ec);
    int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
    base::Result<tcp::acceptor> acceptor =
        http::Listen(ioc_, ip, static_cast<uint16_t>(port), address);
    if (!acceptor) return acceptor.error();
    acceptor_ = *std::move(acceptor);
    // Read back from the socket, because with port 0 the system picks the number.
    port_ = acceptor_.local_endpoint().port();
    // Must come before the task starts: run() returns at once when the io_context has no work
    // pending.
    Accept();
    task_ = base::Task(ctx_, "diagnostics", [this](const base::Context& ctx) {
      auto reg = ctx.OnCancel([this] { ioc_.stop(); });
      ioc_.run();
    });
    return {};
  }

  uint16_t port() const { return port_; }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& agent, tcp::socket socket) : agent(agent), stream(std::move(socket)) {}
    ~Session() { --agent.connections_; }

    void Read() {
      // The deadline covers the whole line, so sending single bytes does not extend it.
      stream.expires_after(agent.options_.idle_timeout);
      asio::async_read_until(stream, asio::dynamic_buffer(input, kMaxLine), '\n',
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                               if (ec) return self->Close();
                               std::string line = self->input.substr(0, n - 1);
                               // Bytes after the newline stay in `input`, so commands sent
                               // together are answered one by one, in order.
                               self->input.erase(0, n);
                               if (!line.empty() && line.back() == '\r') line.pop_back();
                               self->Answer(line);
                             });
    }

    void Answer(const std::string& command) {
      bool quit = base::TrimSpace(command) == "quit";
      output = DiagnosticsAnswer(agent.options_, command) + "\n";
      stream.expires_after(agent.options_.idle_timeout);
      asio::async_write(stream, asio::buffer(output),
                        [self = shared_from_this(), quit](beast::error_code ec, size_t) {
                          if (ec || quit) return self->Close();
                          self->Read();
                        });
    }

    void Close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }

    // Valid for the session's whole life: pending handlers own the session, and they live in the
    // agent's ioc_.
    Impl& agent;
    beast::tcp_stream stream;
    std::string input;
    // A member because async_write does not copy the text, which must last until the write
    // completes.
    std::string output;
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Not accepting again here ends the chain once the acceptor is closed.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        if (connections_ >= options_.max_connections) {
          static constexpr std::string_view kBusy = "busy\n";
          beast::error_code ignored;
          // One short write to a fresh socket does not block: its send buffer is empty.
          socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
          socket.close(ignored);
        } else {
          // Paired with the decrement in ~Session, which runs when the last handler holding the
          // session is gone.
          ++connections_;
          std::make_shared<Session>(*this, std::move(socket))->Read();
        }
      }
      Accept();
    });
  }

  base::Context ctx_;
  DiagnosticsOptions options_;
  // Before ioc_: sessions that the io_context destroys still count down.
  int connections_ = 0;  // touched on the agent's thread only
  uint16_t port_ = 0;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  // Declared last, so it is destroyed before the acceptor and the io_context that its thread uses.
  base::Task task_;
};

base::Result<std::unique_ptr<DiagnosticsAgent>> DiagnosticsAgent::Start(
    const base::Context& ctx, DiagnosticsOptions options) {
  auto impl = std::make_unique<Impl>(ctx, std::move(options));
  if (auto err = impl->Listen()) return base::Fail(err);
  return std::unique_ptr<DiagnosticsAgent>(new DiagnosticsAgent(std::move(impl)));
}

DiagnosticsAgent::DiagnosticsAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
DiagnosticsAgent::~DiagnosticsAgent() = default;
uint16_t DiagnosticsAgent::port() const { return impl_->port(); }

}  // namespace tolldesk::app
