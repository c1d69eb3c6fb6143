/*
 * Drives the cancellation tree of contexts from outside: each test builds a small chain with
 * WithCancel, WithTimeout, WithDeadline or WithValue, ends some link, and checks which relatives
 * report Done and with what error. Ending travels downwards, while deadlines and values are looked
 * up towards the root. Callbacks registered with OnCancel are tied to a CancelRegistration, whose
 * reset or destruction unhooks them. Tests that depend on timers or other threads wait with a
 * bound, so a lost wakeup shows up as a failed expectation where the wait is bounded.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Generous bound for conditions that should hold within milliseconds.
constexpr auto kBound = 5s;

// Two keys share the string type on purpose: a lookup has to tell keys apart by identity, so
// kOtherKey finds nothing stored under kNameKey.
const ContextKey<std::string> kNameKey;
const ContextKey<std::string> kOtherKey;
const ContextKey<int> kNumberKey;

// Waits until `pred` holds or kBound passes; returns the last value of `pred`.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + kBound;
  // The predicate is tested before the clock, so a condition that already holds succeeds even if
  // the thread was descheduled past the bound.
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_EQ(bg.Value(kNameKey), nullptr);
  bool ran = false;
  {
    // The registration dies at the closing brace while the context is still live. Destruction must
    // only unhook the callback, not run it, which is what the check after the block shows.
    CancelRegistration reg = bg.OnCancel([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  // A default-constructed context has to answer as a live one, so code holding one can ask for
  // Done() without a special case.
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelReachesDescendantsNotAncestorsOrSiblings) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [parent, cancel_parent] = WithCancel(root);
  Context valued = WithValue(parent, kNameKey, std::string("x"));
  auto [child, cancel_child] = WithCancel(valued);
  // One hour is far beyond the test's run time, so when this context ends the cause can only be
  // the cancelled ancestor, and the error must be ErrCanceled rather than ErrDeadlineExceeded.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Cancelling goes from the lower links up to the root. In the opposite order the first call
  // would end the whole tree and nothing could be shown about ancestors staying live.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(valued.Done());
  EXPECT_FALSE(root.Done());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(valued.Done());  // a value context shares its parent's cancellation
  EXPECT_EQ(valued.Err(), ErrCanceled);
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  cancel_root();  // again: nothing happens
  EXPECT_EQ(root.Err(), ErrCanceled);
  // Both of these contexts have already ended through an ancestor; calling their own cancel
  // functions afterwards must be harmless.
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnceWithParentsError) {
  // A negative timeout puts the deadline in the past, so the context is done on return and the
  // test needs no waiting.
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(parent.Done());
  EXPECT_EQ(parent.Err(), ErrDeadlineExceeded);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancel_child();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);  // the first reason stays
  cancel();
}

TEST(ContextTest, DeadlineFiresCallbacksWaitersAndChildren) {
  // The delay must outlast the next two constructions, because the assertion below needs the
  // context to be still live; the callbacks and the waiter are meant to be in place before it
  // fires.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  Context valued = WithValue(child, kNumberKey, 1);
  ASSERT_FALSE(ctx.Done());

  std::atomic<int> callbacks{0};
  CancelRegistration reg1 = ctx.OnCancel([&] { callbacks++; });
  CancelRegistration reg2 = valued.OnCancel([&] { callbacks++; });
  std::atomic<bool> waiter_woke{false};
  // The init capture gives the thread its own Context copy to wait on, while the flags are shared
  // by reference and therefore atomic.
  std::thread waiter([&, ctx = ctx] {
    ctx.Wait();
    waiter_woke = true;
  });

  // The wait is on the lowest context of the chain, so its success shows that the deadline of
  // `ctx` passed through `child` to the value context.
  EXPECT_TRUE(valued.WaitFor(kBound));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  // The count is polled rather than read once, so the test does not assume that both callbacks
  // have finished by the time WaitFor returns.
  EXPECT_TRUE(Eventually([&] { return callbacks.load() == 2; }));
  waiter.join();
  EXPECT_TRUE(waiter_woke);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel_child();
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  // Past the deadline the reason does not change.
  auto [later, cancel_later] = WithTimeout(Context::Background(), 40ms);
  // This timer starts after the first one and is twice as long, so once it has fired the 20ms
  // deadline of `ctx` is past as well, without a bare sleep.
  EXPECT_TRUE(later.WaitFor(kBound));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  cancel_later();
}

TEST(ContextTest, ManyDeadlinesFireInAnyOrder) {
  std::vector<std::pair<Context, CancelFunc>> contexts;
  // Timeouts are created from longest to shortest, 40ms down to 2ms, so a new deadline keeps
  // landing ahead of those already pending. A timer that slept for the first one without being
  // woken would fire the rest late.
  for (int i = 20; i > 0; --i) contexts.push_back(WithTimeout(Context::Background(), i * 2ms));
  for (auto& [ctx, cancel] : contexts) {
    EXPECT_TRUE(ctx.WaitFor(kBound));
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    cancel();
  }
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  // A single clock reading is shared by all the deadlines, which lets the sums be compared for
  // exact equality.
  const auto now = Clock::now();
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), now + 1h);
  // Asking for more time than the parent has does not extend it: now + 2h is cut to the outer now
  // + 1h, while the later request for now + 30min is shorter and takes effect.
  auto [later, cancel_later] = WithDeadline(outer, now + 2h);
  auto [earlier, cancel_earlier] = WithDeadline(later, now + 30min);
  Context valued = WithValue(earlier, kNumberKey, 3);
  EXPECT_EQ(outer.Deadline(), now + 1h);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(earlier.Deadline(), now + 30min);
  EXPECT_EQ(valued.Deadline(), now + 30min);
  auto [plain, cancel_plain] = WithCancel(earlier);
  EXPECT_EQ(plain.Deadline(), now + 30min);
  cancel_plain();
  cancel_earlier();
  cancel_later();
  cancel_outer();
}

TEST(ContextTest, WaitForTimesOutWhileNotDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // The start was read before the wait began, so the measured time can only exceed the time waited
  // and the lower bound is strict. No upper bound is checked, as a busy machine may take longer.
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() - 1s));
  cancel();
  // With no time left to wait, the result still reflects that the context is done; zero must not
  // be taken as an immediate timeout.
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(ContextTest, EndlessTimeoutsDoNotWrapIntoThePast) {
  // Adding the largest duration to the current time would overflow. The sum has to stop at
  // time_point::max(), as a wrapped value would lie in the past and end the context at once.
  auto [forever, cancel_forever] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_EQ(forever.Deadline(), Clock::time_point::max());
  std::atomic<bool> woke{false};
  // The same limit applies to the waiting side: a wrapped wait time would return false at once,
  // whereas a true result can only come from the cancel below.
  std::thread waiter([&, ctx = forever] { woke = ctx.WaitFor(Clock::duration::max()); });
  EXPECT_FALSE(forever.WaitFor(1ms));
  cancel_forever();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, ValuesLookUpTowardsTheRootAndShadow) {
  Context a = WithValue(Context::Background(), kNameKey, std::string("outer"));
  Context b = WithValue(a, kNumberKey, 42);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kNameKey, std::string("inner"));

  // Value gives a pointer that is null when no link holds the key, so it is asserted before being
  // dereferenced.
  ASSERT_NE(d.Value(kNameKey), nullptr);
  EXPECT_EQ(*d.Value(kNameKey), "inner");
  ASSERT_NE(d.Value(kNumberKey), nullptr);
  EXPECT_EQ(*d.Value(kNumberKey), 42);
  EXPECT_EQ(*c.Value(kNameKey), "outer");  // the parent never sees the child's value
  EXPECT_EQ(a.Value(kNumberKey), nullptr);
  // Keys of the same type are still distinct keys.
  EXPECT_EQ(d.Value(kOtherKey), nullptr);
  cancel();
  EXPECT_EQ(*d.Value(kNameKey), "inner");  // cancellation does not drop values
}

TEST(ContextTest, OnCancelOnDoneContextRunsAtOnceOnThisThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Plain variables suffice here because the callback has to run inside the OnCancel call, on the
  // calling thread.
  std::thread::id ran_on;
  int runs = 0;
  CancelRegistration reg = ctx.OnCancel([&] {
    ran_on = std::this_thread::get_id();
    runs++;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  reg.Reset();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0;
  int dropped = 0;
  CancelRegistration keep = ctx.OnCancel([&] { kept++; });
  CancelRegistration drop = ctx.OnCancel([&] { dropped++; });
  drop.Reset();
  // Moving a registration keeps it registered; the moved-from one owns nothing.
  CancelRegistration moved = std::move(keep);
  // Resetting the moved-from registration must not unhook the callback that `moved` now owns;
  // `kept` would stay 0 if it did.
  keep.Reset();
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(ContextTest, RegistrationResetInsideItsOwnCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared ahead of the callback so that the lambda can refer to it, and assigned before
  // cancel() so that it owns the running callback when Reset is called.
  CancelRegistration reg;
  bool ran = false;
  reg = ctx.OnCancel([&] {
    ran = true;
    // Reset normally waits for a running callback to finish. Called from that very callback it
    // would wait for itself, so this case must return without waiting.
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RegistrationResetWaitsForCallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Held through a pointer so that the other thread can destroy the registration; the wait is
  // thereby tested in the destructor.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered = true;
    Eventually([&] { return release.load(); });
    finished = true;
  }));
  std::thread canceller([&cancel = cancel] { cancel(); });
  // The callback must be running before the resetter starts. Otherwise the reset could unhook it
  // first, and there would be nothing to wait for.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  std::atomic<bool> finished_when_reset_returned{false};
  std::thread resetter([&] {
    reg.reset();
    // The flag is set as the callback's last step, so reading true right after the reset shows
    // that the reset did not return early.
    finished_when_reset_returned = finished.load();
  });
  // Give the resetter time to block; the check below holds however long this takes.
  (void)Context::Background().WaitFor(20ms);
  release = true;
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finished_when_reset_returned);
}

TEST(ContextTest, CancelledChildReleasesItsStateAndParentKeepsNothing) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> watch = value;
  {
    auto [child, cancel_child] = WithCancel(WithValue(parent, kNumberKey, 0));
    // The context takes over the last strong reference, so `watch` expires only when the context's
    // stored value is freed. The parent is still alive at that point and must not be keeping the
    // child.
    Context holder = WithValue(child, ContextKey<std::shared_ptr<int>>{}, std::move(value));
    cancel_child();
  }
  EXPECT_TRUE(watch.expired());
  // Children dropped without cancelling are released too, before and after the parent ends.
  for (int i = 0; i < 100; ++i) (void)WithTimeout(parent, 1h);
  cancel_parent();
  for (int i = 0; i < 100; ++i) (void)WithTimeout(parent, 1h);
}

TEST(ContextTest, ConcurrentChildrenAndParentCancel) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Context> survivors;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, parent = parent] {
      int i = 0;
      while (!stop) {
        // The timeout cycles with i: 0 gives 0ms, 1 gives 1h and 1ms, 2 gives 2ms, 3 gives 1h.
        // Even rounds race against the timer, odd ones end through cancel or the parent.
        auto [child, cancel] = WithTimeout(parent, (i % 3) * 1ms + 1h * (i % 2));
        std::atomic<int> calls{0};
        CancelRegistration reg = child.OnCancel([&] { calls++; });
        if (i % 4 == 0) {
          std::lock_guard lock(mu);
          survivors.push_back(child);  // left for the parent to cancel
        } else {
          cancel();
        }
        // Reset comes before the count is read and before `calls` goes out of scope, since a
        // callback still running on another thread would otherwise touch a dead local. The count
        // may be 0 if the reset won.
        reg.Reset();
        EXPECT_LE(calls.load(), 1);
        ++i;
        created++;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return created.load() > 2000; }));
  // The parent is cancelled while the threads are still looping, so children are being created,
  // cancelled and dropped at that moment. Setting `stop` first could let the threads finish before
  // the race happens.
  cancel_parent();
  stop = true;
  for (auto& t : threads) t.join();
  for (const Context& c : survivors) EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace base
