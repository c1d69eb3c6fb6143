// The state behind Subscriber. Internal to the client library.
//
// Thread-safety: the connection is touched only by the task; the subscription lists and the
// commands waiting to be sent are guarded by `mu`; the queue is safe by itself.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "redis/client.h"
#include "redis/conn.h"
#include "redis/subscriber.h"

namespace redis {

struct Subscriber::Impl {
  Impl(std::shared_ptr<Client> client, size_t capacity);
  ~Impl();

  void Start(const base::Context& ctx);
  // Ends the task without waiting for it (callable from any thread but the task's).
  void Shutdown();
  // Shutdown, then waits for the task.
  void Stop();
  base::Error Add(const char* command, const std::vector<std::string>& names);

 private:
  void Run(const base::Context& ctx);
  // Reads until the connection fails (the error) or the subscriber ends (no error).
  base::Error Serve(const base::Context& ctx, internal::Conn& conn, int& failures);
  // Waits `d`, or less when woken; false when the subscriber is ending.
  bool Pause(const base::Context& ctx, base::Duration d);
  void Wake();
  void DrainWake();
  bool Push(const base::Context& ctx, PubSubItem item);

  std::shared_ptr<Client> client_;
  base::Channel<PubSubItem> queue_;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::vector<std::string> channels_;              // guarded by mu_
  std::vector<std::string> patterns_;              // guarded by mu_
  std::vector<std::vector<std::string>> pending_;  // guarded by mu_; for the live connection
  bool closed_ = false;                            // guarded by mu_
  base::CancelFunc cancel_;                        // guarded by mu_
  base::Task task_;                                // started once, stopped by Stop

 public:
  base::Channel<PubSubItem>& queue() { return queue_; }
};

}  // namespace redis
