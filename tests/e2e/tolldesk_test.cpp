// The built binary as a process: command line, start-up, signals and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_http.h"

namespace tolldesk {
namespace {

using Clock = std::chrono::steady_clock;

// The binary running with its standard output and error collected in one pipe.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char*> argv;
      std::string bin = TOLLDESK_BINARY;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }

  // True once the output holds `text`; false when the process ended or time ran out first.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // The exit status, after reading the output to its end; -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    for (;;) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) return -1;
      // The output pipe closed before the process was reaped: wait for the reaping only.
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    }
  }

  void Signal(int signo) { kill(pid_, signo); }
  const std::string& output() const { return output_; }

 private:
  // Reads what is there; false at the end of the output or at the deadline.
  bool ReadSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

class SignalTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(SignalTest, StartsWithDefaultsServesAndStopsAboutOneSecondAfterTheSignal) {
  const auto [signo, name] = GetParam();
  uint16_t port = testing::FreePort();
  Process p({"-port", std::to_string(port)});
  ASSERT_TRUE(p.WaitForOutput("start http listener")) << p.output();
  for (const char* text :
       {"Vemora tolldesk v.1.9.12-rc", "Repo:", "Config URL: file://config.yml",
        "StorageURL: etcd://127.0.0.1:2379", "Advertise client address: 127.0.0.1:8080",
        "Data path: /data"}) {
    EXPECT_NE(p.output().find(text), std::string::npos) << text;
  }
  EXPECT_NE(p.output().find("Port: " + std::to_string(port)), std::string::npos);
  // "start http listener" comes just before the bind: wait until the port answers.
  std::optional<testing::Response> health;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); !health && Clock::now() < deadline;) {
    health = testing::Fetch(port, "GET", "/health");
    if (!health) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto metrics = testing::Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The access log line of each request reaches standard output.
  EXPECT_TRUE(p.WaitForOutput("\"uri\":\"/metrics\""));

  auto start = Clock::now();
  p.Signal(signo);
  EXPECT_EQ(p.Wait(), 0);
  auto elapsed = Clock::now() - start;
  EXPECT_NE(p.output().find(std::string("caught signal ") + name + ": terminating"), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("service closed"), std::string::npos);
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(std::make_pair(SIGINT, "interrupt"),
                                           std::make_pair(SIGTERM, "terminated")));

TEST(CommandLineTest, UnknownOptionStopsAfterTheBannerWithUsage) {
  Process p({"-bogus", "1"});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.output().find("Vemora tolldesk v.1.9.12-rc"), std::string::npos);
  EXPECT_NE(p.output().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(p.output().find("Usage of"), std::string::npos);
  EXPECT_NE(p.output().find("Service port (default 8080)"), std::string::npos);
  EXPECT_EQ(p.output().find("Config URL:"), std::string::npos) << p.output();

  Process bad_value({"-port=http"});
  EXPECT_EQ(bad_value.Wait(), 2);
  EXPECT_NE(bad_value.output().find("invalid value \"http\" for flag -port"), std::string::npos);
  EXPECT_EQ(bad_value.output().find("Config URL:"), std::string::npos);
}

TEST(StartupTest, TakenDiagnosticsPortFailsConstructionWithExitZero) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(6091);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 6091 is busy";
  ASSERT_EQ(listen(fd, 1), 0);

  Process p({"-port", std::to_string(testing::FreePort())});
  EXPECT_EQ(p.Wait(), 0);
  close(fd);
  EXPECT_NE(p.output().find("start http listener"), std::string::npos);
  EXPECT_NE(p.output().find(
                "init service is fail: listen tcp 0.0.0.0:6091: bind: address already in use"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("service closed"), std::string::npos);
}

}  // namespace
}  // namespace tolldesk
