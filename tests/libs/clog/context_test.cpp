/*
 * Runs the logging setup end to end: entries carried in a context, id generation, New with and
 * without a config, and the push to a Loki server. New replaces the process-wide logger, and the
 * level is process-wide too, so each test of New sets the level or passes its own config before it
 * logs. Output is observed by pointing descriptors 1 and 2 at temporary files, and pushes by a
 * small HTTP responder on a loopback socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "capture.h"
#include "clog/clog.h"
#include "clog/guid.h"
#include "clog/loki_sink.h"

namespace clog {
namespace {

using testing::FdCapture;
using testing::SplitLines;

const base::Context kBackground = base::Context::Background();

TEST(ContextTest, EntryWithoutContextValueIsTheSameProcessEntry) {
  LogEntry first = Entry(kBackground);
  LogEntry second = Entry(kBackground);
  ASSERT_NE(first.logger(), nullptr);
  // Pointer equality: both entries share one logger object, not two equal ones.
  EXPECT_EQ(first.logger(), second.logger());
}

TEST(ContextTest, WithFieldAndWithEntryDeriveNewContexts) {
  base::Context with = WithField(kBackground, "session", "s1");
  EXPECT_EQ(std::get<std::string>(Entry(with).fields().at("session")), "s1");
  EXPECT_FALSE(Entry(kBackground).fields().contains("session"));
  // The new entry derives from the background one, not from `with`, so "session" must vanish:
  // WithEntry swaps the whole entry and merges no fields.
  base::Context replaced = WithEntry(with, Entry(kBackground).WithField("func", "x"));
  EXPECT_FALSE(Entry(replaced).fields().contains("session"));
  EXPECT_TRUE(Entry(replaced).fields().contains("func"));
}

TEST(GuidTest, WithGUIDGivesDistinctIdsInEntryAndContext) {
  EXPECT_EQ(GUID(kBackground), "");
  base::Context base = WithField(kBackground, "func", "h");
  base::Context a = WithGUID(base);
  base::Context b = WithGUID(base);
  const std::string ga = GUID(a), gb = GUID(b);
  for (const auto& id : {ga, gb}) {
    // An id is 12 bytes, or 96 bits. At 5 bits a character that takes 19.2, so 20 characters from
    // a 32-symbol alphabet.
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
  }
  EXPECT_NE(ga, gb);
  EXPECT_EQ(std::get<std::string>(Entry(a).fields().at("guid")), ga);
  EXPECT_EQ(std::get<std::string>(Entry(a).fields().at("func")), "h");
  // A nested id replaces the outer one.
  base::Context nested = WithGUID(a);
  EXPECT_NE(GUID(nested), ga);
  EXPECT_EQ(std::get<std::string>(Entry(nested).fields().at("guid")), GUID(nested));
}

TEST(GuidTest, TextFormAndOrdering) {
  EXPECT_EQ(EncodeGUID({}), "00000000000000000000");
  // Bits are taken from the top in groups of five. The 20th character holds just the last bit,
  // filled up with zeros: 0xc9 ends in 1, giving 10000 = 16 = 'g'.
  EXPECT_EQ(EncodeGUID({0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9}),
            "9m4e2mr0ui3e8a215n4g");
  EXPECT_EQ(EncodeGUID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), "041061050o3gg28a1c60");
  // A later second sorts after, whatever the counter does in between.
  for (uint32_t t : {1u, 0x00ffffffu, 1700000000u, 0xfffffffeu}) {
    // Plain string comparison gives time order because the seconds lead the id, highest byte
    // first, and the alphabet ascends in ASCII. 0x00ffffff + 1 carries into the top byte, which a
    // low-byte-first layout would sort wrongly; 0xfffffffe + 1 is the largest value that does not
    // wrap.
    const std::string earlier = NewGUIDAt(t);
    const std::string later = NewGUIDAt(t + 1);
    EXPECT_LT(earlier, later) << t;
  }
  // Same second: the counter keeps ids apart.
  std::set<std::string> ids;
  // The set swallows duplicates, so one repeated id would leave fewer than 1000.
  for (int i = 0; i < 1000; ++i) ids.insert(NewGUIDAt(1700000000u));
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(NewTest, WithoutConfigLogsTextToStderrAtTheDefaultLevel) {
  // Other tests change the process-wide level through New, so it is set here to make the result
  // independent of the run order.
  SetLevel(Level::kTrace);
  std::string err;
  // Declared outside the block so that the entry can still be examined once stderr is restored.
  LogEntry returned(nullptr, nullptr);
  {
    FdCapture capture(2);
    auto [ctx, entry] = New(kBackground, nullptr);
    returned = entry;
    Entry(ctx).WithField("func", "main").Tracef("hello {}", 1);
    // Has to be read inside the block, as the temporary file is closed with the capture.
    err = capture.Read();
  }
  EXPECT_TRUE(err.starts_with("\x1b[37mTRAC\x1b[0m[")) << err;
  EXPECT_NE(err.find("] hello 1"), std::string::npos) << err;
  EXPECT_NE(err.find("func\x1b[0m=main\n"), std::string::npos) << err;
  // The new entry is the process-wide one.
  EXPECT_EQ(Entry(kBackground).logger(), returned.logger());
  EXPECT_EQ(returned.level(), Level::kTrace);
}

TEST(NewTest, JsonLinesOnStdoutDownToDebug) {
  Config config;
  config.level = Level::kDebug;
  config.formatter = 1;
  config.output = 1;
  std::string out, err;
  {
    // googletest prints failures to stdout. The texts are therefore copied out and checked after
    // the block; a check in here would send its message to the temporary file.
    FdCapture capture_out(1);
    FdCapture capture_err(2);
    auto [ctx, entry] = New(kBackground, &config);
    Entry(ctx).Debugf("d");
    Entry(ctx).Tracef("t");
    out = capture_out.Read();
    err = capture_err.Read();
  }
  EXPECT_EQ(GetLevel(), Level::kDebug);
  EXPECT_EQ(err, "");
  auto lines = SplitLines(out);
  // One line only: trace is more verbose than the configured debug level and is dropped.
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"debug","msg":"d","time":")")) << out;
}

TEST(NewTest, SectionWithoutLevelWritesOnlyPanicLines) {
  Config config;  // level absent: panic
  std::string err;
  {
    FdCapture capture(2);
    auto [ctx, entry] = New(kBackground, &config);
    Entry(ctx).Errorf("e");
    // Log has to return even at fatal and panic level, or the read below would not be reached.
    // Fatal is still one step less severe than panic, so it is filtered out.
    entry.Log(Level::kFatal, "f");
    entry.Log(Level::kPanic, "p");
    err = capture.Read();
  }
  auto lines = SplitLines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(lines[0].starts_with("\x1b[31mPANI\x1b[0m[")) << err;
}

TEST(NewTest, ConfiguredFieldsOnEveryLaterLineButNotOnEarlierEntries) {
  SetLevel(Level::kTrace);
  auto [ctx0, default_entry] = New(kBackground, nullptr);
  // Tied to the default logger before the second New replaces it. Its trace line must still appear
  // later, although the new config stops at info.
  LogEntry before = Entry(ctx0).WithField("func", "main");
  Config config;
  config.level = Level::kInfo;
  config.formatter = 1;
  config.output = 1;
  config.disable_timestamp = true;  // text-only setting: JSON keeps its time
  config.fields = {{"app", "gw"}};
  std::string out, err;
  {
    FdCapture capture_out(1);
    FdCapture capture_err(2);
    auto [ctx, entry] = New(ctx0, &config);
    Entry(ctx).Infof("a");
    Entry(WithGUID(ctx)).Infof("b");
    // The plain background context has no entry of its own, so this line shows that New also
    // changed the process-wide entry.
    Entry(kBackground).Infof("c");
    before.Tracef("old");
    out = capture_out.Read();
    err = capture_err.Read();
  }
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(R"({"app":"gw",)")) << line;
    EXPECT_NE(line.find(R"("time":")"), std::string::npos) << line;
  }
  EXPECT_NE(lines[1].find(R"("guid":")"), std::string::npos);
  // The earlier entry keeps its logger: text on stderr, at trace, without the field.
  auto old_lines = SplitLines(err);
  ASSERT_EQ(old_lines.size(), 1u) << err;
  EXPECT_TRUE(old_lines[0].starts_with("\x1b[37mTRAC\x1b[0m[")) << err;
  EXPECT_EQ(old_lines[0].find("app"), std::string::npos) << err;
}

TEST(LokiTest, LabelSetText) {
  // hostname comes first even though "app" sorts before it, and without a host name it is left out
  // altogether.
  EXPECT_EQ(LokiLabels("gw-1", {{"app", "tolldesk"}}), R"({hostname="gw-1",app="tolldesk"})");
  EXPECT_EQ(LokiLabels(std::nullopt, {}), "{}");
  EXPECT_EQ(LokiLabels("h", {}), R"({hostname="h"})");
  EXPECT_EQ(LokiLabels(std::nullopt, {{"a", "1"}, {"b", "x y"}}), R"({a="1",b="x y"})");
}

TEST(LokiTest, UnusableSinkIsLoggedAndLeftOut) {
  Config config;
  config.level = Level::kInfo;
  config.formatter = 1;
  config.output = 1;
  config.loki = LokiConfig{
      .connect = "ftp://127.0.0.1:1/push", .batch_wait = {}, .batch_size = 0, .labels = {}};
  std::string out;
  {
    // The sink failure is logged through the new logger while New is still running, so the capture
    // must be in place before that call.
    FdCapture capture(1);
    auto [ctx, entry] = New(kBackground, &config);
    Entry(ctx).Infof("still logging");
    out = capture.Read();
  }
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find(R"("level":"error","msg":"create loki hook error: )"), std::string::npos)
      << out;
  EXPECT_NE(lines[1].find(R"("msg":"still logging")"), std::string::npos) << out;
}

// Reads one HTTP request from a fresh connection on `listener` until `needle` shows up, and
// answers 204; empty when nothing arrives before the deadline.
std::string ReceivePush(int listener, std::string_view needle, std::chrono::seconds wait) {
  // One deadline covers every wait below, so several connections cannot add up to more than
  // `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left_ms = [&] {
    // Clamped at 0 because poll takes a negative timeout as "wait forever".
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  std::string received;
  // The client may push several batches, and the wanted line need not be in the first, so
  // connections are served until the needle is seen.
  while (received.find(needle) == std::string::npos && left_ms() > 0) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) break;
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) break;
    std::string request;
    char buf[4096];
    // TCP may deliver a request in pieces. With the head ending at offset 120 and Content-Length
    // 80, it is complete at 120 + 4 + 80 = 204 bytes; 16 is the length of "Content-Length: ".
    // Without that header the request ends with its head.
    for (;;) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, left_ms()) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const size_t cl = request.find("Content-Length: ");
      if (cl == std::string::npos ||
          request.size() >= head_end + 4 + std::stoul(request.substr(cl + 16)))
        break;
    }
    // Each connection serves one request, so the reply tells the client to open a new one for the
    // next push.
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(conn, reply, sizeof reply - 1);
    ::close(conn);
    // Also reached after a timeout, so a partial request shows up in the failure message.
    received += request;
  }
  return received;
}

TEST(LokiTest, LinesReachThePushServerWithTheLabelSet) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system pick a free one; getsockname then reports it for the
  // connect URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before New, so an early connection waits in the backlog and is not refused.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Config config;
  config.level = Level::kDebug;
  config.output = 1;
  config.loki = LokiConfig{
      .connect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/loki/api/v1/push",
      .batch_wait = std::chrono::milliseconds(50),
      .batch_size = 1,
      .labels = {{"app", "tolldesk"}}};
  std::string received;
  {
    FdCapture capture(1);
    auto [ctx, entry] = New(kBackground, &config);
    Entry(ctx).WithField("func", "t.Run").Warnf("to loki");
    received = ReceivePush(listener, "to loki", std::chrono::seconds(10));
    // Drop the configured logger (and its push client) while the server still listens.
    New(kBackground, nullptr);
  }
  ::close(listener);
  // The pushed line sits inside a JSON string, hence the backslashes before its quotes.
  EXPECT_NE(received.find(R"(Warn: to loki |  func=\"t.Run\")"), std::string::npos) << received;
  EXPECT_NE(received.find(R"(app=\"tolldesk\"})"), std::string::npos) << received;
}

}  // namespace
}  // namespace clog
