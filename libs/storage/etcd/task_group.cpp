/*
 * Start and Close share a mutex-guarded task list. Each task sets a flag once its function has
 * returned, and a later Start sweeps flagged entries out; Close takes the whole list, then cancels
 * and joins it.
 */
#include "storage/etcd/task_group.h"

#include <atomic>
#include <utility>

namespace storage::etcd {

TaskGroup::TaskGroup() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closing_ = std::move(ctx);
  close_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Start(const base::Context& ctx, std::string name,
                      std::function<void(const base::Context&)> fn) {
  std::list<Entry> done;  // finished tasks, joined after the lock is released
  std::lock_guard lock(mu_);
  // Checked under the lock: an entry added after Close swapped the list out would miss its joins.
  if (closed_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      // The iterator steps on before its node moves; otherwise the loop would continue inside
      // `done`.
      done.splice(done.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::Context closing = closing_;
  tasks_.push_back(
      Entry{base::Task(ctx, std::move(name),
                       [fn = std::move(fn), finished, closing](const base::Context& task_ctx) {
                         auto [run_ctx, cancel] = base::WithCancel(task_ctx);
                         {
                           base::CancelRegistration reg = closing.OnCancel(cancel);
                           fn(run_ctx);
                         }
                         cancel();
                         finished->store(true);
                       }),
            finished});
}

void TaskGroup::Close() {
  std::list<Entry> tasks;
  {
    // Released before the joins, since a task still running may call Start, which needs mu_.
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  close_();
  for (Entry& entry : tasks) entry.task.Join();
}

}  // namespace storage::etcd
