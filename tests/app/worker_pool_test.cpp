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

namespace tolldesk::app::http {
namespace {

using namespace std::chrono_literals;

// Every accepted job runs exactly once, from many submitting threads at once, whether it was
// handed to an idle worker or queued behind busy ones.
TEST(WorkerPool, RunsEveryAcceptedJobOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  {
    WorkerPool pool(base::Context::Background(), 8, 1 << 20, "pool-test");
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
  WorkerPool pool(base::Context::Background(), 2, 1, "pool-test");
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

// Cancelling the pool's context stops it like Stop does.
TEST(WorkerPool, StopsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WorkerPool pool(ctx, 3, 4, "pool-test");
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
