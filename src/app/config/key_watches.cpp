#include "app/config/key_watches.h"

#include <utility>

namespace tolldesk::app::config {

KeyWatches::~KeyWatches() {
  task_.Stop();
  EndWatches();
}

void KeyWatches::Add(const base::Context& ctx,
                     std::shared_ptr<base::Channel<storage::Event>> events, base::CancelFunc cancel,
                     std::shared_ptr<base::Signal> update) {
  {
    std::lock_guard lock(mu_);
    watches_.push_back(Watch{ctx, events, std::move(cancel), std::move(update)});
  }
  // Runs under the channel's lock, so it only leaves a wake-up (once at once, for an event
  // that came before).
  events->OnReady([ready = ready_] { ready->TrySend(true); });
  if (!task_.running()) {
    task_ = base::Task(ctx, "config-watch", [this](const base::Context& c) { Run(c); });
  }
}

size_t KeyWatches::size() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

void KeyWatches::Join() { task_.Join(); }

void KeyWatches::Run(const base::Context& ctx) {
  while (ready_->Receive(ctx)) {
    std::vector<Watch> watches;
    {
      std::lock_guard lock(mu_);
      watches = watches_;
    }
    for (Watch& w : watches) {
      if (!w.events->TryReceive() && !w.events->closed()) continue;
      EndWatches();
      // The parent is asked too: cancelling it ends the watch (a child of it) and this task's
      // context one after the other, so the stream may end before the task's context shows the
      // stop; the parent is marked done before either.
      if (!ctx.Done() && !w.ctx.Done()) w.update->Fire();
      return;
    }
  }
  EndWatches();
}

void KeyWatches::EndWatches() {
  std::vector<Watch> watches;
  {
    std::lock_guard lock(mu_);
    watches.swap(watches_);
  }
  for (Watch& w : watches) {
    // Once this returns no wake-up runs any more.
    w.events->OnReady(nullptr);
    w.cancel();
  }
}

}  // namespace tolldesk::app::config
