// Delivery of the termination signals (interrupt, terminate) to the entry point.
//
// The signals are blocked in every thread (BlockTerminationSignals, called before the first
// thread starts, so that all threads inherit the mask) and taken from a signalfd by one owned
// thread, which then cancels the context that `caught()` returns. One signal is taken; later
// ones stay pending until the process ends.
//
// Thread-safety: caught() and signal() may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace tolldesk::app {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts afterwards).
base::Error BlockTerminationSignals();

// "interrupt", "terminated", or "signal <n>" for others.
std::string SignalName(int signo);

class SignalListener {
 public:
  // Listens for SIGINT and SIGTERM; they must be blocked already.
  static base::Result<std::unique_ptr<SignalListener>> Start();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  // Stops the listening thread and joins it.
  ~SignalListener();

  // Cancelled when a signal arrived.
  const base::Context& caught() const { return caught_; }
  // The signal taken; 0 while none.
  int signal() const { return signo_.load(); }

 private:
  SignalListener(int signal_fd, int wake_fd);
  void Listen(const base::Context& ctx);

  int signal_fd_;
  int wake_fd_;
  base::Context caught_;
  base::CancelFunc cancel_caught_;
  std::atomic<int> signo_{0};
  base::Task task_;  // last: stopped before the descriptors close
};

}  // namespace tolldesk::app
