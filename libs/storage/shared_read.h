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

  // At most `max_reads` reads run at once. With more than one, a caller that arrives while
  // every read runs waits for the first of them to end, not for the last: rounds overlap, and
  // a caller waits a little over one read instead of up to two.
  explicit SharedRead(int max_reads = 1) : max_reads_(max_reads < 1 ? 1 : max_reads) {}

  // The result of `read`, run on `pool` for this caller or for another one that called at
  // about the same time; `read` must not depend on anything of its caller but the context.
  base::Async<base::Result<T>> Do(const base::Context& ctx, base::BlockingPool& pool, Read read) {
    for (;;) {
      if (ctx.Done()) co_return base::Fail(ctx.Err());
      const uint64_t id = ids_.fetch_add(1);
      base::CancelRegistration leave = ctx.OnCancel([this, id] { Leave(id); });
      auto join = base::AwaitCallback<Turn>([this, id](std::function<void(Turn)> wake) {
        std::unique_lock lock(mu_);
        if (static_cast<int>(rounds_.size()) >= max_reads_) {
          next_.push_back(Waiter{id, std::move(wake)});
          return;
        }
        const uint64_t round = StartRound();
        lock.unlock();
        wake(Turn{std::nullopt, false, round});
      });
      Turn turn = co_await std::move(join);
      if (turn.result) co_return *std::move(turn.result);
      if (turn.left) co_return base::Fail(ctx.Err());

      // This caller leads a round.
      if (ctx.Done()) {
        Finish(turn.round, std::nullopt);
        co_return base::Fail(ctx.Err());
      }
      auto run = pool.Run([read, ctx] { return read(ctx); });
      base::Result<T> result = co_await std::move(run);
      // A read its reader's context ended answers no one else: they wait for the next one.
      if (!result && ctx.Done()) {
        Finish(turn.round, std::nullopt);
      } else {
        Finish(turn.round, result);
      }
      co_return result;
    }
  }

 private:
  // What a waiting caller is woken with: the result of the read it waited for, the end of its
  // own context, or (neither) the lead of round `round`.
  struct Turn {
    std::optional<base::Result<T>> result;
    bool left = false;
    uint64_t round = 0;
  };
  struct Waiter {
    uint64_t id;
    std::function<void(Turn)> wake;
  };
  // A read under way and the callers that wait for it: all of them called before it began.
  struct Round {
    uint64_t id;
    std::deque<Waiter> waiters;
  };

  // Opens a round for the read about to begin; the caller holds mu_.
  uint64_t StartRound() {
    rounds_.push_back(Round{++round_ids_, {}});
    return rounds_.back().id;
  }

  // Ends round `round`: its waiters get `result` (or, without one, wait on for the next read),
  // and when callers wait for a read, the first of them leads the next round for all of them.
  void Finish(uint64_t round, std::optional<base::Result<T>> result) {
    std::vector<Waiter> answered;
    std::optional<Waiter> lead;
    uint64_t next_round = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = rounds_.begin(); it != rounds_.end(); ++it) {
        if (it->id != round) continue;
        if (result) {
          answered.assign(std::make_move_iterator(it->waiters.begin()),
                          std::make_move_iterator(it->waiters.end()));
        } else {
          // They called before this read began, so before any later one too.
          next_.insert(next_.begin(), std::make_move_iterator(it->waiters.begin()),
                       std::make_move_iterator(it->waiters.end()));
        }
        rounds_.erase(it);
        break;
      }
      if (!next_.empty()) {
        next_round = StartRound();
        lead.emplace(std::move(next_.front()));
        next_.pop_front();
        rounds_.back().waiters = std::move(next_);
        next_.clear();
      }
    }
    for (Waiter& w : answered) w.wake(Turn{result, false, 0});
    if (lead) lead->wake(Turn{std::nullopt, false, next_round});
  }

  // A waiter whose context ended leaves its round, unless it was woken already.
  void Leave(uint64_t id) {
    std::optional<Waiter> gone;
    {
      std::lock_guard lock(mu_);
      auto take = [&](std::deque<Waiter>& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->id != id) continue;
          gone.emplace(std::move(*it));
          list.erase(it);
          return true;
        }
        return false;
      };
      if (!take(next_)) {
        for (Round& r : rounds_) {
          if (take(r.waiters)) break;
        }
      }
    }
    if (gone) gone->wake(Turn{std::nullopt, true, 0});
  }

  const int max_reads_;
  std::atomic<uint64_t> ids_{0};
  std::mutex mu_;
  uint64_t round_ids_ = 0;       // guarded by mu_
  std::deque<Round> rounds_;     // the reads under way, oldest first; guarded by mu_
  std::deque<Waiter> next_;      // arrived while every read ran: waiting for the next one; guarded by mu_
};

}  // namespace storage
