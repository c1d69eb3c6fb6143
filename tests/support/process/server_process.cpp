/*
 * Holds the process and socket steps that the server fixtures share. A fixture takes a port and a
 * folder, spawns its program, and polls it with its own readiness test until it answers or ends.
 * The wait, stop and kill functions take the pid by reference and set it to -1 once the process is
 * reaped, so a stale id, which the system may reuse, is not signalled later.
 */
#include "support/process/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace testsupport {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  // The address carries port 0, which lets the system choose a free port; getsockname then tells
  // which one it was.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

base::Result<std::string> MakeTempDir(std::string_view name) {
  std::string templ =
      (std::filesystem::temp_directory_path() / ("tolldesk-" + std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
  if (mkdtemp(templ.data()) == nullptr) return base::Fail(base::Error::New("mkdtemp failed"));
  return templ;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  // The timeouts are set before connecting because on Linux the send timeout bounds connect as
  // well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

base::Result<pid_t> SpawnServer(const std::vector<std::string>& args, const std::string& log_path) {
  if (args.empty()) return base::Fail(base::Error::New("no program to start"));
  // posix_spawnp wants pointers to writable characters, hence the copy. argv points into its
  // strings, so it must stay unchanged until the spawn is done.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: the log must be open as standard output before
  // standard error is made a duplicate of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) return base::Fail(base::Error::New("cannot start " + args[0] + ": " + strerror(rc)));
  return pid;
}

base::Error WaitServerReady(pid_t& pid, std::string_view what, std::string_view where,
                            std::chrono::seconds limit, std::chrono::milliseconds poll,
                            const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the process runs and its pid once it has ended, which
    // also reaps it. Looking here first reports an early exit at once instead of polling until the
    // limit.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return base::Error::New(std::string(what) + " exited at start; see " + std::string(where));
    }
    if (ready()) return {};
    std::this_thread::sleep_for(poll);
  }
  // Stopping may add up to about ten seconds to the limit.
  StopServer(pid);
  return base::Error::New(std::string(what) + " did not become ready within " +
                          std::to_string(limit.count()) + " s");
}

void StopServer(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // The loop goes on only while the child is still running; both a reaped child and a waitpid
  // error end it.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

void KillServer(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  // A blocking wait is enough here, since a process cannot catch or ignore SIGKILL.
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace testsupport
