// The background tasks of one owner, started with contexts of their own and stopped together.
//
// Each task runs with a child of the context it was started with, which the group also cancels
// when it is closed; Close cancels every task first and then joins them, so tasks that need a
// moment to wind down do so side by side. Finished tasks are joined and dropped whenever a new
// one starts.
//
// Thread-safety: Start may be called from any thread, also from a task of the group; Close
// must not be called from a task of the group.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/task.h"

namespace storage::etcd {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs `fn` on a new thread with a child of `ctx`; after Close it does nothing.
  void Start(const base::Context& ctx, std::string name,
             std::function<void(const base::Context&)> fn);
  // Cancels every task and waits for all of them.
  void Close();

 private:
  struct Entry {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  base::Context closing_;
  base::CancelFunc close_;
  std::mutex mu_;
  std::list<Entry> tasks_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace storage::etcd
