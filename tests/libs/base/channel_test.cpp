/*
 * Tests a bounded channel between threads: order and capacity, blocking sends and receives,
 * closing, cancellation and deadlines. Blocking calls run on helper threads while the test thread
 * unblocks them by receiving, closing or cancelling, then joins them before checking the final
 * state. Two stress tests count deliveries to show that values are neither lost nor duplicated
 * under contention.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Generous upper limit for waits that should end quickly; it is spent in full only when something
// is stuck.
constexpr auto kBound = 5s;

// Polls until the predicate holds or the bound has passed. The predicate is tried before the
// clock, so a condition that already holds succeeds at once.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + kBound;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChannelTest, FifoWithinCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  EXPECT_TRUE(ch.TrySend(3));
  // Three values fill the capacity of 3, so the fourth is refused without blocking and the size
  // stays 3.
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  // A requested capacity of 0 is raised to 1.
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<std::string>> ch(1);
  ASSERT_TRUE(ch.Send(Context::Background(), std::make_unique<std::string>("v")));
  auto got = ch.Receive(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "v");
}

TEST(ChannelTest, SenderBlocksWhileFullUntilAReceiverTakes) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 2));
    sent = true;
  });
  // The background context is never done, so this wait serves as a 20 ms pause and returns false.
  // It gives the sender time to block before the flag is checked.
  EXPECT_FALSE(Context::Background().WaitFor(20ms));
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_TRUE(Eventually([&] { return sent.load(); }));
  sender.join();
  EXPECT_EQ(ch.TryReceive(), 2);
}

TEST(ChannelTest, CloseWakesEveryoneAndLeavesItemsToDrain) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(7));
  Channel<int> empty(1);
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // The channel already holds 7 at capacity 1, so these sends can return only through Close,
      // and with false.
      EXPECT_FALSE(full.Send(Context::Background(), 8));
      returned++;
    });
    threads.emplace_back([&] {
      EXPECT_EQ(empty.Receive(Context::Background()), std::nullopt);
      returned++;
    });
  }
  EXPECT_FALSE(Context::Background().WaitFor(10ms));
  EXPECT_EQ(returned.load(), 0);
  full.Close();
  empty.Close();
  for (auto& t : threads) t.join();
  // Three senders and three receivers make six returns.
  EXPECT_EQ(returned.load(), 6);
  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.TrySend(9));
  EXPECT_FALSE(full.Send(Context::Background(), 9));
  // What was sent before Close is still delivered, then the end.
  EXPECT_EQ(full.Receive(Context::Background()), 7);
  EXPECT_EQ(full.Receive(Context::Background()), std::nullopt);
}

TEST(ChannelTest, CancellationWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sender([&, ctx = ctx] { EXPECT_FALSE(full.Send(ctx, 2)); });
  std::thread receiver([&, ctx = ctx] { EXPECT_EQ(empty.Receive(ctx), std::nullopt); });
  std::thread timed(
      [&, ctx = ctx] { EXPECT_EQ(empty.ReceiveUntil(ctx, Clock::now() + 1h), std::nullopt); });
  // The threads may not have blocked yet when this runs. The expectations hold either way, since a
  // context that is already done also ends the calls.
  cancel();
  sender.join();
  receiver.join();
  timed.join();
  // The cancelled send left its value out, and cancelling a context does not close the channel.
  EXPECT_EQ(full.size(), 1u);
  EXPECT_FALSE(full.closed());
}

TEST(ChannelTest, DoneContextWinsOverReadyChannel) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_EQ(ch.ReceiveUntil(ctx, Clock::now() + 1h), std::nullopt);
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_EQ(ch.size(), 1u);  // nothing lost, nothing added
}

TEST(ChannelTest, ReceiveUntilGivesUpAtDeadline) {
  Channel<int> ch(1);
  const auto start = Clock::now();
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), start + 15ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 15ms);
  ASSERT_TRUE(ch.TrySend(3));
  // The deadline is already a second in the past, yet a value that is ready is still delivered.
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), Clock::now() - 1s), 3);
}

TEST(ChannelTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<int> ch(8);
  // One counter for each value: producer p sends p * 2000 + i, so the four ranges do not overlap
  // and together cover 0 to 7999.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive(Context::Background())) seen[*v]++;
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(ch.Send(Context::Background(), p * kPerProducer + i));
      }
    });
  }
  // The order matters: closing before the producers finish would make their sends fail, and
  // joining the consumers before Close would wait forever, because their loops end only at a
  // closed and drained channel.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  // A count of 0 would mean a lost value and 2 a duplicated one.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

TEST(ChannelTest, CancelledReceiversDoNotStrandValues) {
  // Receivers leaving on cancellation must not swallow the wake-up a live receiver needs.
  Channel<int> ch(1);
  std::vector<std::pair<Context, CancelFunc>> doomed;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    doomed.push_back(WithCancel(Context::Background()));
    // The context is copied into the thread because a later push_back may move the vector's
    // elements.
    threads.emplace_back([&ch, ctx = doomed.back().first] {
      while (ch.Receive(ctx)) {
      }
    });
  }
  std::atomic<int> received{0};
  std::thread live([&] {
    while (ch.Receive(Context::Background())) received++;
  });
  // A stranded value would block the sender for good; the bound turns that into a failure.
  auto [send_ctx, cancel_send] = WithTimeout(Context::Background(), kBound);
  for (int i = 0; i < 500; ++i) {
    // The first 100 sends run with all five receivers competing, so the cancellation arrives while
    // the channel is in use.
    if (i == 100) {
      for (auto& [ctx, cancel] : doomed) cancel();
    }
    if (!ch.Send(send_ctx, i)) {
      ADD_FAILURE() << "send " << i << " stuck";
      break;
    }
  }
  cancel_send();
  for (auto& t : threads) t.join();
  // Everything sent after the cancelled receivers left reaches the live one.
  ch.Close();
  live.join();
  // Values 0 to 99 may go to any receiver, so only the 400 from 100 to 499 are demanded of the
  // live one.
  EXPECT_GE(received.load(), 400);
}

}  // namespace
}  // namespace base
