/*
 * Starts diagnostics agents on the loopback interface and talks to them over real sockets, one
 * text command per line. An answer is a block of lines ended by an empty one, which Ask collects,
 * so several commands can share a connection. Each test starts its own agent from LocalOptions,
 * adjusting the address or limits where the case needs it.
 */
#include "app/diagnostics.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_http.h"

namespace tolldesk::app {
namespace {

using testing::Client;

// The answer to `command` up to the closing empty line; nullopt on time-out or close.
std::optional<std::string> Ask(Client& c, const std::string& command) {
  if (!c.Send(command + "\n")) return std::nullopt;
  std::string out;
  for (;;) {
    auto line = c.ReadLine();
    // Lines already read are dropped here, so a cut-off answer can't pass for a whole one.
    if (!line) return std::nullopt;
    if (line->empty()) return out;
    out += *line + "\n";
  }
}

DiagnosticsOptions LocalOptions() {
  DiagnosticsOptions o;
  // Port 0 has the kernel pick a free port; tests read the real one back through port().
  o.address = "127.0.0.1:0";
  o.version = "1.9.12-rc";
  o.commit = "abc123";
  return o;
}

TEST(DiagnosticsAgentTest, AnswersItsCommands) {
  auto agent = DiagnosticsAgent::Start(base::Context::Background(), LocalOptions());
  ASSERT_TRUE(agent) << agent.error().text();
  Client c((*agent)->port());
  EXPECT_EQ(Ask(c, "version"), "tolldesk 1.9.12-rc commit abc123\n");
  auto stats = Ask(c, "stats");
  ASSERT_TRUE(stats);
  // Takes one number and one unit: 12.5ms matches, 1m2s does not.
  EXPECT_TRUE(std::regex_search(*stats, std::regex("^uptime: [0-9.]+[a-zµ]+s?\n"))) << *stats;
  // The leading \n pins the match to a line start, and [1-9] rules out a count of zero.
  EXPECT_TRUE(std::regex_search(*stats, std::regex("\nthreads: [1-9][0-9]*\n"))) << *stats;
  EXPECT_TRUE(std::regex_search(*stats, std::regex("\nopen files: [1-9][0-9]*\n"))) << *stats;
  EXPECT_TRUE(std::regex_search(*stats, std::regex("\nresident memory: [1-9][0-9]* bytes\n$")))
      << *stats;
  // The agent's own thread is listed with its name and state.
  auto threads = Ask(c, "threads");
  ASSERT_TRUE(threads);
  EXPECT_TRUE(std::regex_search(*threads, std::regex("[0-9]+ diagnostics [A-Z] \\(\\w+\\)\n")))
      << *threads;
  auto help = Ask(c, "help");
  ASSERT_TRUE(help);
  for (const char* cmd : {"version", "stats", "threads", "help", "quit"}) {
    EXPECT_NE(help->find(cmd), std::string::npos);
  }
  EXPECT_EQ(Ask(c, "reboot"), "unknown command \"reboot\"; try help\n");
  EXPECT_EQ(Ask(c, "quit"), "bye\n");
  EXPECT_TRUE(c.ServerClosed());
}

TEST(DiagnosticsAgentTest, PortTakenIsAnError) {
  auto first = DiagnosticsAgent::Start(base::Context::Background(), LocalOptions());
  ASSERT_TRUE(first);
  auto options = LocalOptions();
  // first is still in scope, so its listener holds this port during the second bind.
  options.address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = DiagnosticsAgent::Start(base::Context::Background(), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "listen tcp " + options.address + ": bind: address already in use");
}

TEST(DiagnosticsAgentTest, SilentAndExcessClientsDoNotHoldOthersUp) {
  auto options = LocalOptions();
  options.max_connections = 2;
  options.idle_timeout = std::chrono::milliseconds(300);
  auto agent = DiagnosticsAgent::Start(base::Context::Background(), options);
  ASSERT_TRUE(agent);
  uint16_t port = (*agent)->port();
  Client silent(port);
  Client active(port);
  ASSERT_TRUE(active.connected());
  // silent connected earlier, so once active is answered both places are taken and the next client
  // is over the limit.
  EXPECT_EQ(Ask(active, "version"), "tolldesk 1.9.12-rc commit abc123\n");
  {
    // Over the limit: told so and closed.
    Client excess(port);
    EXPECT_EQ(excess.ReadLine(), "busy");
    EXPECT_TRUE(excess.ServerClosed());
  }
  // The silent client is dropped after the idle time, which frees its place.
  EXPECT_TRUE(silent.ServerClosed());
  Client later(port, std::chrono::seconds(5));
  EXPECT_EQ(Ask(later, "version"), "tolldesk 1.9.12-rc commit abc123\n");
  // A line over the limit closes the connection.
  Client flood(port);
  // With no newline this never completes a command. Send's result is ignored because the agent may
  // close before taking all 4096 bytes.
  flood.Send(std::string(4096, 'x'));
  EXPECT_TRUE(flood.ServerClosed());
}

}  // namespace
}  // namespace tolldesk::app
