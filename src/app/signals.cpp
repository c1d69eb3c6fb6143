/*
 * Turns a blocked signal into a cancelled context. One thread sleeps in poll on two descriptors, a
 * signalfd for the signals and an eventfd for a stop request, and ends on whichever becomes
 * readable.
 */
#include "app/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

namespace tolldesk::app {

namespace {

// Used for both the mask and the signalfd, which must agree: a signal left unblocked would take
// its default action and end the process.
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

base::Error Errno(std::string_view op) {
  return base::Error::New(fmt::format("{}: {}", op, std::strerror(errno)));
}

}  // namespace

base::Error BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  // The error comes back as the return value and errno need not be set, so Errno() does not fit
  // here.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error::New(fmt::format("block signals: {}", std::strerror(rc)));
  }
  return {};
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", signo);
  }
}

base::Result<std::unique_ptr<SignalListener>> SignalListener::Start() {
  sigset_t set = TerminationSet();
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return base::Fail(Errno("signalfd"));
  int efd = eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    // Built before close(), which may overwrite errno.
    auto err = Errno("eventfd");
    close(sfd);
    return base::Fail(err);
  }
  return std::unique_ptr<SignalListener>(new SignalListener(sfd, efd));
}

SignalListener::SignalListener(int signal_fd, int wake_fd)
    : signal_fd_(signal_fd), wake_fd_(wake_fd) {
  // Set before the task starts: a signal may already be pending, and the thread would call
  // cancel_caught_ at once.
  std::tie(caught_, cancel_caught_) = base::WithCancel(base::Context::Background());
  task_ = base::Task(base::Context::Background(), "signals",
                     [this](const base::Context& ctx) { Listen(ctx); });
}

SignalListener::~SignalListener() {
  task_.Stop();
  cancel_caught_();
  close(signal_fd_);
  close(wake_fd_);
}

void SignalListener::Listen(const base::Context& ctx) {
  // Stopping the task writes the eventfd, which ends the poll below.
  auto reg = ctx.OnCancel([this] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  });
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!ctx.Done()) {
    // Needs no timeout: the eventfd is never read, so a stop landing just after the Done() check
    // still finds it readable.
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Stored before the cancellation, so that whoever it wakes reads a signal number and not
        // 0.
        signo_ = static_cast<int>(info.ssi_signo);
        cancel_caught_();
        return;
      }
    }
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace tolldesk::app
