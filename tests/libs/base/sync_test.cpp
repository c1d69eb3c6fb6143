/*
 * Checks Signal, Ticker and Timer with real threads and the real clock. Where a test starts
 * waiters, the main thread acts on the object and then joins them, so a wait that failed to end
 * would hang the test rather than fail an expectation. Elapsed times are checked only from below,
 * since a busy machine can make a wait late but none may end early.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that should end much sooner; it costs time only when a test fails.
constexpr auto kBound = 5s;

// Polls the condition, yielding between tries, and gives up after kBound. The condition is tried
// before the clock, so one that already holds succeeds however late the thread runs.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + kBound;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Lets time pass up to `when`: the condition some tests need is the clock itself.
void WaitUntilTime(Clock::time_point when) { (void)Context::Background().WaitUntil(when); }

TEST(SignalTest, FiresOnceForEveryWaiter) {
  Signal signal;
  EXPECT_FALSE(signal.Fired());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(signal.Wait(Context::Background()));
      woke++;
    });
  }
  // The waiters may reach Wait before or after this call, and both must see true because a fired
  // signal stays fired. The second Fire returns false since it changes nothing.
  EXPECT_TRUE(signal.Fire());
  EXPECT_FALSE(signal.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(signal.Fired());
  // Later waiters see it too, even with a done context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(signal.Wait(ctx));
  EXPECT_TRUE(signal.WaitFor(Context::Background(), 0ms));
}

TEST(SignalTest, WaitEndsOnContextOrTimeout) {
  Signal signal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own context object instead of a reference to the
  // structured binding.
  std::thread waiter([&, ctx = ctx] { EXPECT_FALSE(signal.Wait(ctx)); });
  cancel();
  waiter.join();
  const auto start = Clock::now();
  EXPECT_FALSE(signal.WaitFor(Context::Background(), 10ms));
  EXPECT_GE(Clock::now() - start, 10ms);
  auto [deadline_ctx, cancel_deadline] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(signal.WaitFor(deadline_ctx, kBound));
  EXPECT_TRUE(deadline_ctx.Done());
  cancel_deadline();
}

TEST(TickerTest, TicksOnSchedule) {
  // Taken before the ticker exists, so its schedule can't start earlier and the bound of i * 10ms
  // holds.
  const auto before = Clock::now();
  Ticker ticker(10ms);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_GE(Clock::now() - before, i * 10ms);
  }
}

TEST(TickerTest, MissedTicksDoNotPileUp) {
  constexpr auto kPeriod = 50ms;
  const auto before = Clock::now();
  Ticker ticker(kPeriod);
  // Five ticks fall due unobserved; the next one after them is at 6 periods.
  WaitUntilTime(before + 5 * kPeriod + kPeriod / 2);
  // The overdue ticks count as one, so this Wait returns at once and the next must sleep until
  // 300ms. Had the missed ticks been queued, both would return at about 275ms and the last check
  // would fail.
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_GE(Clock::now() - before, 6 * kPeriod);
}

TEST(TickerTest, StopEndsWaitsUntilReset) {
  Ticker ticker(1h);
  std::thread waiter([&] { EXPECT_FALSE(ticker.Wait(Context::Background())); });
  ticker.Stop();
  waiter.join();
  EXPECT_FALSE(ticker.Wait(Context::Background()));

  const auto reset_at = Clock::now();
  ticker.Reset(10ms);
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_GE(Clock::now() - reset_at, 10ms);
}

TEST(TickerTest, ResetMovesAWaitInProgress) {
  Ticker ticker(1h);
  std::atomic<bool> ticked{false};
  std::thread waiter([&] { ticked = ticker.Wait(Context::Background()); });
  ticker.Reset(5ms);
  waiter.join();
  EXPECT_TRUE(ticked);
}

TEST(TickerTest, ContextEndsWaitAndNonPositivePeriodNeverTicks) {
  Ticker ticker(1h);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ticker.Wait(ctx));
  EXPECT_TRUE(ctx.Done());
  cancel();
  // A period of zero or less acts like a stopped ticker: Wait returns false even though the
  // background context never ends, and a later Reset to a positive period starts the ticks again.
  Ticker zero(0ms);
  EXPECT_FALSE(zero.Wait(Context::Background()));
  zero.Reset(1ms);
  EXPECT_TRUE(zero.Wait(Context::Background()));
  zero.Reset(-1ms);
  EXPECT_FALSE(zero.Wait(Context::Background()));
}

TEST(TimerTest, FiresOnceForWaitersPresentAtTheTime) {
  // Long enough for all waiters to be waiting before it fires; a waiter arriving after the
  // firing would rightly see false.
  const auto before = Clock::now();
  Timer timer(150ms);
  EXPECT_TRUE(timer.Armed());
  std::atomic<int> started{0};
  std::atomic<int> fired{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      started++;
      if (timer.Wait(Context::Background())) fired++;
    });
  }
  // Each waiter counts itself just before it calls Wait, so this shows only that all are about to
  // wait; what is left of the 150ms covers the gap.
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(fired.load(), 3);
  EXPECT_GE(Clock::now() - before, 150ms);
  EXPECT_FALSE(timer.Armed());
  EXPECT_FALSE(timer.Wait(Context::Background()));  // already fired
  EXPECT_FALSE(timer.Stop());
  // False says that the timer was not armed beforehand; it is armed all the same, as the next Wait
  // shows.
  EXPECT_FALSE(timer.Reset(5ms));
  EXPECT_TRUE(timer.Wait(Context::Background()));
}

TEST(TimerTest, ExpiredButUnobservedFiresOnNextWait) {
  Timer timer(1ms);
  WaitUntilTime(Clock::now() + 5ms);
  // Armed turns false once the time has passed, though the firing is still kept for one later
  // Wait.
  EXPECT_FALSE(timer.Armed());
  EXPECT_TRUE(timer.Wait(Context::Background()));
  EXPECT_FALSE(timer.Wait(Context::Background()));
}

TEST(TimerTest, StopEndsAWaitAndDisarms) {
  Timer timer(1h);
  std::thread waiter([&] { EXPECT_FALSE(timer.Wait(Context::Background())); });
  EXPECT_TRUE(timer.Stop());
  waiter.join();
  EXPECT_FALSE(timer.Armed());
  EXPECT_FALSE(timer.Stop());
  EXPECT_FALSE(timer.Wait(Context::Background()));
}

TEST(TimerTest, ResetMovesAWaitInProgress) {
  Timer timer(1h);
  std::atomic<bool> result{false};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    result = timer.Wait(Context::Background());
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  const auto reset_at = Clock::now();
  EXPECT_TRUE(timer.Reset(10ms));
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_GE(Clock::now() - reset_at, 10ms);
}

TEST(TimerTest, ContextEndsWaitWithoutFiring) {
  Timer timer(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&, ctx = ctx] { EXPECT_FALSE(timer.Wait(ctx)); });
  cancel();
  waiter.join();
  // A wait ended by its context leaves the timer running for others.
  EXPECT_TRUE(timer.Armed());
}

}  // namespace
}  // namespace base
