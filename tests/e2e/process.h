// The built binary as a child process, with its standard output and error collected in one
// pipe. A reader thread drains the pipe all the time, so a chatty process never blocks on a
// full pipe while the test waits for something else.
//
// Thread-safety: the methods are called by the test thread; the reader thread only appends to
// the output under the lock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolldesk::e2e {

using Clock = std::chrono::steady_clock;

class Process {
 public:
  // Starts the binary with `args`; `dir`, when given, is its working directory.
  explicit Process(const std::vector<std::string>& args, const std::string& dir = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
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
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ~Process() {
    Kill();
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True once the output holds `text`; false when the output ended or time ran out first.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitForOutputFrom(0, text, limit);
  }
  // The same, looking only at the output from `offset` on.
  bool WaitForOutputFrom(size_t offset, const std::string& text,
                         std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return output_.find(text, offset) != std::string::npos || closed_;
    }) && output_.find(text, offset) != std::string::npos;
  }

  // The exit status, after the output ended; -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    {
      std::unique_lock lock(mu_);
      changed_.wait_until(lock, deadline, [&] { return closed_; });
    }
    for (;;) {
      if (exited_) return status_;
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() > deadline) return -1;
      // The output closed before the process was reaped: wait for the reaping only.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int signo) {
    if (pid_ > 0 && !exited_) kill(pid_, signo);
  }
  // Kills the process at once and reaps it (what a crash or a power cut leaves behind).
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = 128 + SIGKILL;
  }

  std::string output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return output_.size();
  }

 private:
  void Read(int fd) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        changed_.notify_all();
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;  // test thread only
  int status_ = -1;      // test thread only
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::thread reader_;   // last: started once the members above exist
};

}  // namespace tolldesk::e2e
