/*
 * Follows a log line to Graylog in stages: the JSON text built from it, the mapping of levels to
 * numbers, the sink as a hook on a logger, and a logger set up from a Config that sends to a UDP
 * socket on loopback. The formatting checks fix the time and host, so they compare complete
 * strings. The socket test depends on the machine's name and on source positions, so it looks for
 * fragments instead. A sink without a sender writes a console line and counts a drop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "clog/graylog_sink.h"
#include "clog/host.h"
#include "clog/json_formatter.h"

namespace clog {
namespace {

using testing::FdCapture;
using testing::Lines;

// 14:07:09 at three hours ahead of UTC is 11:07:09 UTC, or 1709636829 seconds since the epoch. The
// expected strings keep three digits of the fraction, .123.
const base::Time kTime = base::Time::Date(2024, 3, 5, 14, 7, 9, 123456789, 3 * 3600);

TEST(GelfMessageTest, GoldenMessage) {
  // The key env is also among the configured fields, as prod, and the line's own value has to win.
  // The integer stays a JSON number while the boolean becomes a string, and the underscored keys
  // come out sorted.
  const Fields fields = {{"func", "api.usecase.CheckSession"},
                         {"count", int64_t{3}},
                         {"env", "line wins"},
                         {"ok", true}};
  Line line;
  line.level = Level::kError;
  line.time = kTime;
  // The outer blanks and the final newline are stripped, but the indent inside stays. The full
  // message appears because text follows the first line.
  line.message = "  request error: timeout\n  at stand\n";
  line.fields = &fields;
  EXPECT_EQ(
      GelfMessage(line, "gw-1", {{"env", "prod"}, {"site", "p1"}}),
      R"({"version":"1.1","host":"gw-1","short_message":"request error: timeout",)"
      R"("full_message":"request error: timeout\n  at stand","timestamp":1709636829.123,"level":3,)"
      R"("_count":3,"_env":"line wins","_func":"api.usecase.CheckSession","_ok":"true","_site":"p1"})");

  // One line: no full message; caller fields with caller reporting.
  line.level = Level::kInfo;
  line.message = "done";
  line.caller = Caller{"api::Check", "/src/api.cpp", 12};
  // The line holds a pointer to its fields, so even an empty set needs a named object that
  // outlives the call.
  const Fields none;
  line.fields = &none;
  EXPECT_EQ(
      GelfMessage(line, "h", {}),
      R"({"version":"1.1","host":"h","short_message":"done","timestamp":1709636829.123,"level":6,)"
      R"("_file":"/src/api.cpp","_function":"api::Check","_line":12})");
}

TEST(GelfMessageTest, SyslogLevels) {
  // Debug and trace share 7, so a number does not always lead back to one level.
  const std::pair<Level, int> cases[] = {
      {Level::kPanic, 1}, {Level::kFatal, 2}, {Level::kError, 3}, {Level::kWarning, 4},
      {Level::kInfo, 6},  {Level::kDebug, 7}, {Level::kTrace, 7}};
  for (auto [level, syslog] : cases) EXPECT_EQ(SyslogLevel(level), syslog) << LevelName(level);
}

TEST(GraylogSinkTest, WithoutSenderEachMessageBecomesAConsoleLine) {
  Lines logged;
  LogEntry report(std::make_shared<Logger>(Level::kInfo, std::make_unique<JsonFormatter>(),
                                           logged.AsOutput(), false),
                  nullptr);
  auto sink =
      NewGraylogSink(GraylogConfig{.connect = "no port here", .fields = {}}, Level::kInfo, report);
  EXPECT_FALSE(sink->connected());
  ASSERT_EQ(logged.Get().size(), 1u);
  EXPECT_NE(logged.Get()[0].find(R"("msg":"create graylog sender error: )"), std::string::npos)
      << logged.Get()[0];

  Lines console;
  GraylogSink offline(Level::kInfo, "h", {}, nullptr, console.AsOutput());
  EXPECT_TRUE(offline.Fires(Level::kError));
  EXPECT_FALSE(offline.Fires(Level::kDebug));
  // The logger accepts trace, so the debug line below is stopped by the sink's own threshold and
  // not by the logger.
  auto logger = std::make_shared<Logger>(
      Level::kTrace, std::make_unique<JsonFormatter>(), [](std::string_view) {}, false);
  // The sink lives on the stack, so the shared pointer gets a deleter that does nothing. The sink
  // has to stay declared before the logger, which is then destroyed first.
  logger->AddHook(std::shared_ptr<Hook>(&offline, [](Hook*) {}));
  LogEntry entry(logger, nullptr);
  entry.Infof("one");
  entry.Errorf("two");
  entry.Debugf("below the sink's threshold");
  EXPECT_EQ(console.Get(), (std::vector<std::string>{"cannot connect to Graylog\n",
                                                     "cannot connect to Graylog\n"}));
  // Neither reached Graylog: both count as dropped in the logger's sink counts.
  const std::vector<SinkStats> stats = logger->sink_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].sink, "graylog");
  EXPECT_EQ(stats[0].dropped, 2u);
  EXPECT_EQ(stats[0].send_errors, 0u);
}

// A UDP socket on a free loopback port standing in for the Graylog input.
class GelfInput {
 public:
  GelfInput() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~GelfInput() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or empty after `timeout_ms`.
  std::string Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(GraylogSinkTest, NewSendsGelfMessagesOfEnabledLevels) {
  GelfInput input;
  Config config;
  config.level = Level::kInfo;
  config.output = 1;
  config.report_caller = true;
  config.fields = {{"app", "gw"}};
  config.graylog = GraylogConfig{.connect = input.address(), .fields = {{"facility_id", "p1"}}};
  std::vector<std::string> received;
  {
    // Messages are only collected in this block. The checks wait until the capture of descriptor 1
    // is over, since gtest prints its failures there too.
    FdCapture capture(1);
    auto [ctx, entry] = New(base::Context::Background(), &config);
    Entry(ctx).WithField("func", "t.Run").WithField("session", "s-1").Warnf("payment {}", 42);
    // Logged between the two enabled lines, so if it were sent it would also take the second place
    // in received.
    Entry(ctx).Debugf("not enabled");
    entry.Errorf("second\nwith detail");
    for (int i = 0; i < 2; ++i) received.push_back(input.Receive(5000));
    // Nothing for the debug line.
    received.push_back(input.Receive(100));
    New(base::Context::Background(), nullptr);
  }
  ASSERT_EQ(received.size(), 3u);
  const std::string host = Hostname().value_or("localhost");
  const std::string& first = received[0];
  EXPECT_TRUE(first.starts_with(R"({"version":"1.1","host":")" + host +
                                R"(","short_message":"payment 42","timestamp":)"))
      << first;
  for (const char* part : {R"("level":4,)", R"("_app":"gw")", R"("_facility_id":"p1")",
                           R"("_func":"t.Run")", R"("_session":"s-1")", R"("_function":"clog::)",
                           R"("_line":)", "graylog_sink_test.cpp\""}) {
    EXPECT_NE(first.find(part), std::string::npos) << part << " in " << first;
  }
  EXPECT_NE(received[1].find(R"("short_message":"second","full_message":"second\nwith detail")"),
            std::string::npos)
      << received[1];
  EXPECT_NE(received[1].find(R"("level":3,)"), std::string::npos) << received[1];
  EXPECT_EQ(received[2], "");
}

}  // namespace
}  // namespace clog
