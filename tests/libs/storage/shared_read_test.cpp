#include "storage/shared_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace storage {
namespace {

using namespace std::chrono_literals;

// A read whose first run waits for `release`; every run answers its own number (1, 2, ...),
// or the context's error when the context ends first.
struct NumberedRead {
  std::atomic<int> runs{0};
  std::promise<void> first_started;
  std::shared_future<void> release;

  base::Result<int> operator()(const base::Context& ctx) {
    const int n = ++runs;
    if (n == 1) {
      first_started.set_value();
      while (release.wait_for(1ms) != std::future_status::ready) {
        if (ctx.Done()) return base::Fail(ctx.Err());
      }
    }
    return n;
  }
};

base::Async<void> CallInto(SharedRead<int>& shared, base::BlockingPool& pool, base::Context ctx,
                           SharedRead<int>::Read read,
                           std::shared_ptr<std::promise<base::Result<int>>> out) {
  auto op = shared.Do(ctx, pool, std::move(read));
  out->set_value(co_await std::move(op));
}

// The callers are coroutines on one thread of their own; the reads run on a pool of one thread.
class SharedReadTest : public ::testing::Test {
 protected:
  ~SharedReadTest() override {
    work_.reset();
    runner_.join();
  }

  std::future<base::Result<int>> Call(const base::Context& ctx, SharedRead<int>::Read read) {
    auto out = std::make_shared<std::promise<base::Result<int>>>();
    std::future<base::Result<int>> got = out->get_future();
    boost::asio::co_spawn(ioc_, CallInto(shared_, pool_, ctx, std::move(read), out),
                          boost::asio::detached);
    return got;
  }
  std::future<base::Result<int>> Call(SharedRead<int>::Read read) {
    return Call(base::Context::Background(), std::move(read));
  }

  // Whether the callers' thread is free to run other work.
  bool CallersThreadIsFree() {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    boost::asio::post(ioc_, [ran] { ran->set_value(); });
    return done.wait_for(2s) == std::future_status::ready;
  }

  base::BlockingPool pool_{base::Context::Background(), 1, "read-"};
  SharedRead<int> shared_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread runner_{[this] { ioc_.run(); }};
};

TEST_F(SharedReadTest, CallersArrivingDuringAReadShareTheNextOneAndNeverGetTheEarlierAnswer) {
  NumberedRead read;
  std::promise<void> release;
  read.release = release.get_future().share();
  auto call = [&] { return Call(std::ref(read)); };

  std::future<base::Result<int>> first = call();
  read.first_started.get_future().wait();
  std::vector<std::future<base::Result<int>>> later;
  for (int i = 0; i < 8; ++i) later.push_back(call());
  std::this_thread::sleep_for(200ms);  // all of them waiting for the first read
  // Waiting holds no thread: neither the callers' own nor another of the pool's.
  EXPECT_TRUE(CallersThreadIsFree());
  release.set_value();

  base::Result<int> got = first.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 1);
  for (auto& f : later) {
    base::Result<int> r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    // The first read may have been answered before they called.
    EXPECT_EQ(*r, 2);
  }
  EXPECT_EQ(read.runs.load(), 2);

  // Alone again: a read of its own.
  got = call().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
}

TEST_F(SharedReadTest, AReadEndedByItsReadersContextFailsOnlyTheReader) {
  std::promise<void> release_first, release_second, second_started;
  std::shared_future<void> first_gate = release_first.get_future().share();
  std::shared_future<void> second_gate = release_second.get_future().share();
  std::promise<void> first_started;
  std::atomic<int> runs{0};
  // Run 1 waits for its gate; run 2 for its gate or the end of its reader's context.
  auto read = [&](const base::Context& ctx) -> base::Result<int> {
    const int n = ++runs;
    std::shared_future<void> gate = n == 1 ? first_gate : second_gate;
    if (n == 1) first_started.set_value();
    if (n == 2) second_started.set_value();
    if (n <= 2) {
      while (gate.wait_for(1ms) != std::future_status::ready) {
        if (ctx.Done()) return base::Fail(ctx.Err());
      }
    }
    return n;
  };
  auto call = [&](const base::Context& ctx) { return Call(ctx, read); };

  std::future<base::Result<int>> first = call(base::Context::Background());
  first_started.get_future().wait();
  // Both wait for the first read to end; then either of them reads for both.
  auto [leaving_ctx, leave] = base::WithCancel(base::Context::Background());
  std::future<base::Result<int>> leaving = call(leaving_ctx);
  std::future<base::Result<int>> staying = call(base::Context::Background());
  std::this_thread::sleep_for(200ms);
  release_first.set_value();
  second_started.get_future().wait();
  leave();

  base::Result<int> left = leaving.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(base::Is(left.error(), base::ErrCanceled)) << left.error().text();
  release_second.set_value();
  // Whichever of them ran the second read, the one that stayed gets an answer: the second
  // read's, or a third read's when the leaving one had run the second.
  base::Result<int> got = staying.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GE(*got, 2);
  ASSERT_TRUE(first.get());
}

TEST_F(SharedReadTest, AWaiterLeavesWhenItsOwnContextEnds) {
  NumberedRead read;
  std::promise<void> release;
  read.release = release.get_future().share();

  std::future<base::Result<int>> reader = Call(std::ref(read));
  read.first_started.get_future().wait();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  std::future<base::Result<int>> waiter = Call(ctx, std::ref(read));
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  base::Result<int> w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrDeadlineExceeded)) << w.error().text();
  cancel();

  release.set_value();
  base::Result<int> r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(read.runs.load(), 1);
}

TEST_F(SharedReadTest, AFailedReadFailsEveryCallerThatSharedIt) {
  NumberedRead first;
  std::promise<void> release;
  first.release = release.get_future().share();
  std::atomic<int> runs{0};
  auto read = [&](const base::Context& ctx) -> base::Result<int> {
    if (++runs == 1) return first(ctx);
    return base::Fail(base::Error::New("store down"));
  };
  std::future<base::Result<int>> reader = Call(read);
  first.first_started.get_future().wait();
  std::vector<std::future<base::Result<int>>> later;
  for (int i = 0; i < 4; ++i) later.push_back(Call(read));
  std::this_thread::sleep_for(200ms);
  release.set_value();
  ASSERT_TRUE(reader.get());
  for (auto& f : later) {
    base::Result<int> r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store down");
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace storage
