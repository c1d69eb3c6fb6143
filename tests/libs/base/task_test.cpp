/*
 * Runs small functions in a Task and checks how its thread is named, cancelled, joined and moved.
 * The functions write to the test's locals by reference, so those locals have to outlive the
 * thread; Stop, Join and the destructor each wait for it to end.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(TaskTest, StopCancelsAndJoins) {
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> returned{false};
  Signal started;
  Task task(Context::Background(), "worker", [&](const Context& ctx) {
    started.Fire();
    ctx.Wait();
    saw_cancel = ctx.Err() == ErrCanceled;
    returned = true;
  });
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.name(), "worker");
  ASSERT_TRUE(started.WaitFor(Context::Background(), 5s));
  task.Stop();
  // Stop returned only after the function did.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(task.running());
  task.Stop();  // idempotent
}

TEST(TaskTest, ParentCancellationReachesTheTask) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Signal done;
  Task task(parent, "child", [&](const Context& ctx) {
    ctx.Wait();
    done.Fire();
  });
  cancel();
  EXPECT_TRUE(done.WaitFor(Context::Background(), 5s));
  task.Join();
  EXPECT_FALSE(task.running());
}

TEST(TaskTest, JoinWaitsWithoutCancelling) {
  // Starts as true so that false afterwards proves both that the function ran and that its context
  // was still live.
  std::atomic<bool> cancelled{true};
  Task task(Context::Background(), "short", [&](const Context& ctx) { cancelled = ctx.Done(); });
  task.Join();
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(task.running());
}

TEST(TaskTest, ThreadIsNamedAndLongNamesAreCut) {
  std::string seen_short;
  std::string seen_long;
  {
    Task a(Context::Background(), "api-worker",
           [&](const Context&) { seen_short = CurrentThreadName(); });
    Task b(Context::Background(), "publicator-outbox-drain",
           [&](const Context&) { seen_long = CurrentThreadName(); });
  }  // the destructors join
  EXPECT_EQ(seen_short, "api-worker");
  // Linux limits a thread name to 15 characters and a terminating zero, so the name is cut after
  // "outb".
  EXPECT_EQ(seen_long, "publicator-outb");
}

TEST(TaskTest, MoveAssignmentStopsTheTaskItHeld) {
  std::atomic<bool> first_stopped{false};
  Task task(Context::Background(), "first", [&](const Context& ctx) {
    ctx.Wait();
    first_stopped = true;
  });
  std::atomic<bool> second_ran{false};
  task = Task(Context::Background(), "second", [&](const Context& ctx) {
    second_ran = true;
    ctx.Wait();
  });
  // Assignment has to cancel and join the first task before it returns, or this read could come
  // too early. The second thread may already be running by then, since the right-hand side is
  // built first.
  EXPECT_TRUE(first_stopped);
  EXPECT_EQ(task.name(), "second");
  Task moved(std::move(task));
  EXPECT_FALSE(task.running());
  EXPECT_TRUE(moved.running());
  moved.Stop();
  // Nothing waited for the second function to start, so this also requires that a task stopped
  // early still runs its function.
  EXPECT_TRUE(second_ran);
}

TEST(TaskTest, DefaultTaskIsInert) {
  Task task;
  EXPECT_FALSE(task.running());
  task.Stop();
  task.Join();
}

}  // namespace
}  // namespace base
