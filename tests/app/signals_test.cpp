#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/options.h"

namespace tolldesk::app {
namespace {

// Blocked before main, so that no thread of this test program ever takes these signals itself
// and a process-directed signal waits for the listener.
const bool kBlocked = [] { return !BlockTerminationSignals(); }();

TEST(SignalListenerTest, TakesTheSignalAndCancelsItsContext) {
  ASSERT_TRUE(kBlocked);
  for (int signo : {SIGINT, SIGTERM}) {
    auto listener = SignalListener::Start();
    ASSERT_TRUE(listener);
    EXPECT_EQ((*listener)->signal(), 0);
    ASSERT_EQ(kill(getpid(), signo), 0);
    EXPECT_TRUE((*listener)->caught().WaitFor(std::chrono::seconds(5)));
    EXPECT_EQ((*listener)->signal(), signo);
  }
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

TEST(SignalListenerTest, ConfigurationChangeEndsTheSameWait) {
  auto listener = SignalListener::Start();
  ASSERT_TRUE(listener);
  Options options;
  std::thread watcher([&] { options.config_update->Fire(); });
  // The entry point's wait: true for the configuration change, false for a signal.
  EXPECT_TRUE(options.config_update->Wait((*listener)->caught()));
  watcher.join();
  EXPECT_EQ((*listener)->signal(), 0);

  Options other;
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_FALSE(other.config_update->Wait((*listener)->caught()));
  EXPECT_EQ((*listener)->signal(), SIGTERM);
  // Destroying a listener that took nothing joins its thread at once (the fixture would hang).
  auto idle = SignalListener::Start();
  ASSERT_TRUE(idle);
  idle->reset();
}

}  // namespace
}  // namespace tolldesk::app
