// One read of the store shared by the callers that want it at the same time, without any of
// them getting an answer older than its call.
//
// A caller that arrives while no read runs starts one at once, on its own thread and under its
// own context. Callers that arrive while a read runs cannot use it (it may have been answered
// before they called): they wait for it to end, and then the first of them starts the next read
// for all of them. So every caller gets the result of a read that began after it called, as if
// it had read alone, while under load the store sees one read per round instead of one per
// caller.
//
// A read that fails because the context of the caller running it ended is that caller's
// failure only: the others share a new read. A waiting caller whose own context ends leaves with
// its context's error.
//
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace storage {

template <typename T>
class SharedRead {
 public:
  using Read = std::function<base::Result<T>(const base::Context&)>;

  // The result of `read`, run by this caller or by another one that called at about the same
  // time; `read` must not depend on anything of its caller but the context.
  base::Result<T> Do(const base::Context& ctx, const Read& read) {
    std::shared_ptr<Round> round;  // the round this caller is in; guarded by mu_
    // Registered before the lock is taken: the callback runs at once when ctx is done already.
    base::CancelRegistration reg = ctx.OnCancel([this, &round] {
      std::lock_guard lock(mu_);
      if (round) round->changed.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!next_) next_ = std::make_shared<Round>();
      round = next_;
      if (!reading_) {
        // Lead this round: it takes no more callers from now on.
        reading_ = true;
        next_ = nullptr;
        lock.unlock();
        base::Result<T> result = read(ctx);
        lock.lock();
        round->result = result;
        round->reader_ended = !result && ctx.Done();
        reading_ = false;
        round->changed.notify_all();
        // One of those waiting for the next round leads it.
        if (next_) next_->changed.notify_one();
        return result;
      }
      round->changed.wait(lock, [&] { return round->result || !reading_ || ctx.Done(); });
      if (round->result && !round->reader_ended) return *round->result;
      if (ctx.Done()) {
        // Whoever was woken to lead this round leaves the lead to another.
        if (!reading_ && next_ == round) round->changed.notify_one();
        return base::Fail(ctx.Err());
      }
      // Free to lead the next round, or its reader gave up: once more.
    }
  }

 private:
  struct Round {
    std::optional<base::Result<T>> result;
    bool reader_ended = false;  // the read failed because its reader's context ended
    std::condition_variable changed;  // the round's read ended, or it may be led now
  };

  std::mutex mu_;
  bool reading_ = false;         // guarded by mu_
  std::shared_ptr<Round> next_;  // the round that callers join; guarded by mu_
};

}  // namespace storage
