#include "app/http/worker_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"
#include "base/wait_scope.h"

namespace tolldesk::app::http {
namespace {

using namespace std::chrono_literals;

WorkerPoolOptions Options(int threads, size_t capacity, int running = 0,
                          base::Duration stall = std::chrono::milliseconds(2)) {
  WorkerPoolOptions options;
  options.threads = threads;
  options.capacity = capacity;
  options.running = running;
  options.stall = stall;
  return options;
}

// Every accepted job runs exactly once, from many submitting threads at once, whether it was
// handed to an idle worker or queued behind busy ones.
TEST(WorkerPool, RunsEveryAcceptedJobOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  {
    WorkerPool pool(base::Context::Background(), Options(8, 1 << 20, 3), "pool-test");
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          if (pool.TrySubmit([&] { ran.fetch_add(1); })) accepted.fetch_add(1);
        }
      });
    }
    for (auto& t : submitters) t.join();
    EXPECT_EQ(accepted.load(), kSubmitters * kJobsEach);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < accepted.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(ran.load(), accepted.load());
}

// A full queue refuses; blocked jobs hold their workers and others still run; Stop ends the
// workers once their jobs return and refuses from then on.
TEST(WorkerPool, BoundsTheQueueAndStops) {
  base::Signal release;
  WorkerPool pool(base::Context::Background(), Options(2, 1), "pool-test");
  // Declared after the pool: destroyed first, so a failed check never leaves a job waiting.
  struct Release {
    base::Signal& signal;
    ~Release() { signal.Fire(); }
  } release_on_exit{release};
  std::atomic<int> started{0};
  auto blocker = [&] {
    started.fetch_add(1);
    release.Wait(base::Context::Background());
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto wait_started = [&](int n) {
    while (started.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return started.load();
  };
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_EQ(wait_started(1), 1);
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_EQ(wait_started(2), 2);
  std::atomic<bool> queued_ran{false};
  EXPECT_TRUE(pool.TrySubmit([&] { queued_ran = true; }));  // waits in the queue of one
  EXPECT_FALSE(pool.TrySubmit([] {}));                      // the queue is full
  release.Fire();
  while (!queued_ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queued_ran.load());
  pool.Stop();
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

// Jobs that do not block are served by `running` threads at most, the others staying asleep.
TEST(WorkerPool, ShortJobsRunOnTheRunningWorkersOnly) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  constexpr int kJobs = 2000;
  {
    // A stall no job reaches: only the running limit decides.
    WorkerPool pool(base::Context::Background(), Options(16, 1 << 20, 2, std::chrono::seconds(60)), "pool-test");
    // Every worker thread has started and gone idle before the jobs come, so that none
    // arriving late at the idle stack takes one.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        ran.fetch_add(1);
      }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_LE(threads.size(), 2u);
}

// Jobs that wait hold their workers: once queued jobs have waited the stall, idle workers are
// woken for them beyond the running limit, so eight jobs that each wait for all eight to start
// all start.
TEST(WorkerPool, QueuedJobsGetIdleWorkersWhenTheRunningOnesWait) {
  constexpr int kJobs = 8;
  std::atomic<int> started{0};
  base::Signal all_started;
  WorkerPool pool(base::Context::Background(), Options(kJobs, 64, 2, std::chrono::milliseconds(20)), "pool-test");
  struct Release {
    base::Signal& signal;
    ~Release() { signal.Fire(); }
  } release_on_exit{all_started};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      if (started.fetch_add(1) + 1 == kJobs) all_started.Fire();
      all_started.WaitFor(base::Context::Background(), std::chrono::seconds(10));
    }));
  }
  EXPECT_TRUE(all_started.WaitFor(base::Context::Background(), std::chrono::seconds(5)));
  EXPECT_EQ(started.load(), kJobs);
}

// A job that says it waits does not count against the running limit: the next job runs at
// once, not after the stall.
TEST(WorkerPool, AJobInAWaitScopeLetsAnotherRun) {
  base::Signal release;
  base::Signal second_ran;
  WorkerPool pool(base::Context::Background(), Options(4, 64, 1, std::chrono::seconds(60)), "pool-test");
  struct Release {
    base::Signal& signal;
    ~Release() { signal.Fire(); }
  } release_on_exit{release};
  std::atomic<bool> waiting{false};
  ASSERT_TRUE(pool.TrySubmit([&] {
    base::WaitScope scope;
    waiting = true;
    release.WaitFor(base::Context::Background(), std::chrono::seconds(10));
  }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!waiting.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.TrySubmit([&] { second_ran.Fire(); }));
  EXPECT_TRUE(second_ran.WaitFor(base::Context::Background(), std::chrono::seconds(5)));
}

// Cancelling the pool's context stops it like Stop does.
TEST(WorkerPool, StopsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WorkerPool pool(ctx, Options(3, 4, 1), "pool-test");
  cancel();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool refused = false;
  while (!(refused = !pool.TrySubmit([] {})) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tolldesk::app::http
