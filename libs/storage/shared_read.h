// One read of the store shared by the callers that want it at the same time, without any of
// them getting an answer older than its call.
//
// A caller that arrives while no read runs starts one at once, under its own context. Callers
// that arrive while a read runs cannot use it (it may have been answered before they called):
// they wait for it to end, and then the first of them starts the next read for all of them. So
// every caller gets the result of a read that began after it called, as if it had read alone,
// while under load the store sees one read per round instead of one per caller.
//
// Reads block, so they run on a BlockingPool; callers await them, and a caller waiting for
// another's read holds no thread at all. However many callers wait, a round takes one thread of
// the pool.
//
// A read that fails because the context of the caller running it ended is that caller's
// failure only: the others share a new read. A waiting caller whose own context ends leaves with
// its context's error.
//
// Thread-safety: Do may be called from any number of coroutines and executors at once. The
// SharedRead must outlive every Do in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/error.h"

namespace storage {

template <typename T>
class SharedRead {
 public:
  using Read = std::function<base::Result<T>(const base::Context&)>;

  // The result of `read`, run on `pool` for this caller or for another one that called at
  // about the same time; `read` must not depend on anything of its caller but the context.
  base::Async<base::Result<T>> Do(const base::Context& ctx, base::BlockingPool& pool, Read read) {
    for (;;) {
      if (ctx.Done()) co_return base::Fail(ctx.Err());
      const uint64_t id = ids_.fetch_add(1);
      base::CancelRegistration leave = ctx.OnCancel([this, id] { Leave(id); });
      auto join = base::AwaitCallback<Turn>([this, id](std::function<void(Turn)> wake) {
        std::unique_lock lock(mu_);
        if (reading_) {
          next_.push_back(Waiter{id, std::move(wake)});
          return;
        }
        reading_ = true;
        lock.unlock();
        wake(Turn{});
      });
      Turn turn = co_await std::move(join);
      if (turn.result) co_return *std::move(turn.result);
      if (turn.left) co_return base::Fail(ctx.Err());

      // This caller leads a round.
      if (ctx.Done()) {
        Finish(std::nullopt);
        co_return base::Fail(ctx.Err());
      }
      auto run = pool.Run([read, ctx] { return read(ctx); });
      base::Result<T> result = co_await std::move(run);
      // A read its reader's context ended answers no one else: they wait for the next one.
      if (!result && ctx.Done()) {
        Finish(std::nullopt);
      } else {
        Finish(result);
      }
      co_return result;
    }
  }

 private:
  // What a waiting caller is woken with: the result of the read it waited for, the end of its
  // own context, or (neither) the lead of the next round.
  struct Turn {
    std::optional<base::Result<T>> result;
    bool left = false;
  };
  struct Waiter {
    uint64_t id;
    std::function<void(Turn)> wake;
  };

  // Ends a round: its waiters get `result` (or, without one, wait on), and the first of those
  // still waiting leads the next round.
  void Finish(std::optional<base::Result<T>> result) {
    std::vector<Waiter> answered;
    std::optional<Waiter> lead;
    {
      std::lock_guard lock(mu_);
      if (result) {
        answered.assign(std::make_move_iterator(current_.begin()),
                        std::make_move_iterator(current_.end()));
        current_.clear();
      }
      // Those who arrived during the read are waiting for the next one.
      for (Waiter& w : next_) current_.push_back(std::move(w));
      next_.clear();
      if (current_.empty()) {
        reading_ = false;
      } else {
        lead.emplace(std::move(current_.front()));
        current_.pop_front();
      }
    }
    for (Waiter& w : answered) w.wake(Turn{result, false});
    if (lead) lead->wake(Turn{});
  }

  // A waiter whose context ended leaves its round, unless it was woken already.
  void Leave(uint64_t id) {
    std::optional<Waiter> gone;
    {
      std::lock_guard lock(mu_);
      for (std::deque<Waiter>* list : {&current_, &next_}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
          if (it->id != id) continue;
          gone.emplace(std::move(*it));
          list->erase(it);
          break;
        }
        if (gone) break;
      }
    }
    if (gone) gone->wake(Turn{std::nullopt, true});
  }

  std::atomic<uint64_t> ids_{0};
  std::mutex mu_;
  bool reading_ = false;        // a round has a leader; guarded by mu_
  std::deque<Waiter> current_;  // waiting for the read under way to end; guarded by mu_
  std::deque<Waiter> next_;     // arrived while it ran: waiting for the next; guarded by mu_
};

}  // namespace storage
