/*
 * Drives loggers through the entries that write to them and inspects what reaches the output and
 * the hooks. A line first has to pass the logger's level; it then goes to the output, and to each
 * hook whose own level test accepts it. Entries are values: deriving one with more fields leaves
 * its source as it was, while the logger and its hooks are shared by all of its entries. The
 * threaded tests join their writers at the end of a block and only then read the results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "clog/json_formatter.h"
#include "clog/logger.h"
#include "clog/text_formatter.h"

namespace clog {
namespace {

using testing::Lines;

TEST(LevelTest, ParseNamesInAnyCase) {
  struct Case {
    std::string text;
    Level level;
  };
  const Case cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug},  {"TrAcE", Level::kTrace},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.level) << c.text;
  }
  // Digits are no substitute for names, and blanks are not trimmed: "info " with its trailing
  // space fails although "info" parses.
  for (std::string bad : {"5", "0", "", "verbose", "info "}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "not a valid log level: \"" + bad + "\"");
  }
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(Level::kTrace), "trace");
}

TEST(LoggerTest, WritesOnlyLinesUpToItsLevel) {
  Lines lines;
  auto logger = std::make_shared<Logger>(Level::kWarning, std::make_unique<JsonFormatter>(),
                                         lines.AsOutput(), false);
  LogEntry entry(logger, nullptr);
  EXPECT_EQ(entry.level(), Level::kWarning);
  EXPECT_TRUE(entry.Enabled(Level::kError));
  EXPECT_FALSE(entry.Enabled(Level::kInfo));
  entry.Errorf("e {}", 1);
  entry.Warnf("w");
  entry.Infof("i");
  entry.Debugf("d");
  entry.Tracef("t");
  // A panic line is written like the others and the call returns, so the test goes on. With the
  // error and the warning it makes the three lines expected.
  entry.Log(Level::kPanic, "p");
  auto got = lines.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("level":"error","msg":"e 1")"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"("level":"warning","msg":"w")"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(R"("level":"panic","msg":"p")"), std::string::npos) << got[2];
}

// A sink that records what it is handed.
class RecordingHook : public Hook {
 public:
  explicit RecordingHook(Level max) : max_(max) {}
  // More severe levels compare lower, so a maximum of kWarning accepts errors and warnings and
  // turns info away.
  bool Fires(Level level) const override { return level <= max_; }
  void Fire(const Line& line) override {
    // Several threads can write through one logger at once, so the mutex keeps the two records in
    // step.
    std::lock_guard lock(mu_);
    messages_.emplace_back(line.message);
    // The line only points to its fields, so they are copied here to be kept after the call.
    fields_.push_back(*line.fields);
  }
  std::vector<std::string> messages() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads still log.
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  const Level max_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<Fields> fields_;
};

TEST(LoggerTest, HooksSeeWrittenLinesOfTheirLevels) {
  Lines lines;
  auto logger = std::make_shared<Logger>(Level::kInfo, std::make_unique<TextFormatter>(true),
                                         lines.AsOutput(), false);
  auto hook = std::make_shared<RecordingHook>(Level::kWarning);
  LogEntry before(logger, nullptr);
  logger->AddHook(hook);
  // An entry made before the hook was added is served by it too: the hook is the logger's.
  before.WithField("a", "1").Warnf("warned");
  before.Infof("too low for the hook");
  before.Debugf("too low for the logger");
  EXPECT_EQ(hook->messages(), std::vector<std::string>{"warned"});
  // The warning and the info line reach the output, and the debug line stops at the logger. The
  // hook saw just the first of them.
  EXPECT_EQ(lines.Get().size(), 2u);
}

TEST(LoggerTest, FieldsAccumulateWithoutChangingTheOriginal) {
  Lines lines;
  auto logger = std::make_shared<Logger>(Level::kInfo, std::make_unique<JsonFormatter>(),
                                         lines.AsOutput(), false);
  LogEntry base(logger, nullptr);
  LogEntry a = base.WithField("func", "x.A").WithField("n", int64_t{1});
  // The key n is already in a, so its value is replaced in b and not added twice: b holds func, n
  // and s, with n at 2.
  LogEntry b = a.WithFields({{"n", int64_t{2}}, {"s", "t"}});
  EXPECT_TRUE(base.fields().empty());
  EXPECT_EQ(a.fields().size(), 2u);
  EXPECT_EQ(std::get<int64_t>(b.fields().at("n")), 2);
  b.Infof("m");
  ASSERT_EQ(lines.Get().size(), 1u);
  EXPECT_NE(lines.Get()[0].find(R"({"func":"x.A","level":"info","msg":"m","n":2,"s":"t",)"),
            std::string::npos);
}

// An entry re-derived in a loop, replacing one field again and again, keeps every field it
// shows; a copy of an entry's fields stays readable once the entry is gone.
TEST(LoggerTest, FieldsSurviveReplacementLoopsAndTheirEntry) {
  Lines lines;
  auto logger = std::make_shared<Logger>(Level::kInfo, std::make_unique<JsonFormatter>(),
                                         lines.AsOutput(), false);
  LogEntry entry = LogEntry(logger, nullptr).WithFields({{"a", "1"}, {"z", "2"}});
  // Each round drops the previous entry while its successor lives on. One hundred rounds still
  // leave three fields, a, n and z, with n at 99.
  for (int64_t i = 0; i < 100; ++i) entry = entry.WithField("n", i);
  EXPECT_EQ(entry.fields().size(), 3u);
  entry.Infof("m");
  ASSERT_EQ(lines.Get().size(), 1u);
  const std::string line = lines.Get()[0];
  EXPECT_TRUE(line.starts_with(R"({"a":"1","level":"info","msg":"m","n":99,"time":")")) << line;
  EXPECT_NE(line.find(R"(,"z":"2"})"), std::string::npos) << line;

  Fields copy;
  {
    const LogEntry gone = entry.WithField("k", "v");
    copy = gone.fields();
  }
  // The entry that gone was derived from lets go of its fields as well, so the copy has to stand
  // on its own.
  entry = LogEntry(logger, nullptr);
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(std::get<std::string>(copy.at("k")), "v");
  EXPECT_EQ(std::get<int64_t>(copy.at("n")), 99);
  // Each key is one letter, so the joined string checks both the set of keys and their sorted
  // order.
  std::string keys;
  for (const auto& [key, value] : copy) keys += key;
  EXPECT_EQ(keys, "aknz");
}

// Hooks added while other threads write: each sees every line written after it was added, and
// none written before.
TEST(LoggerTest, HooksAddedWhileOthersWriteSeeLaterLines) {
  auto logger = std::make_shared<Logger>(
      Level::kInfo, std::make_unique<TextFormatter>(true), [](std::string_view) {}, false);
  constexpr int kHooks = 5;
  std::vector<std::shared_ptr<RecordingHook>> hooks;
  {
    // Declared before the writers because they read it by reference: destruction runs in reverse,
    // so the threads are joined while the flag still exists.
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        const LogEntry entry(logger, nullptr);
        while (!stop.load()) entry.Warnf("busy");
      });
    }
    const LogEntry entry(logger, nullptr);
    for (int h = 0; h < kHooks; ++h) {
      hooks.push_back(std::make_shared<RecordingHook>(Level::kWarning));
      logger->AddHook(hooks.back());
      // Written after hook h is in place, so that hook and the earlier ones must see this mark,
      // and later hooks must not.
      entry.Warnf("after {}", h);
    }
    // Has to come before the block ends, or joining the writers would wait forever.
    stop.store(true);
  }
  for (int h = 0; h < kHooks; ++h) {
    std::vector<std::string> marks;
    for (const std::string& message : hooks[h]->messages()) {
      // How many busy lines a hook gets depends on timing, so only the marks are compared.
      if (message != "busy") marks.push_back(message);
    }
    std::vector<std::string> want;
    // Hook 3, for example, must hold exactly "after 3" and "after 4", in that order.
    for (int k = h; k < kHooks; ++k) want.push_back(fmt::format("after {}", k));
    EXPECT_EQ(marks, want) << "hook " << h;
  }
}

// The constant below counts back three source lines to the Errorf call, so nothing may be added or
// removed between the two without changing that number.
void LogFromHere(const LogEntry& entry) {
  entry.WithField("func", "mine").Errorf("from {}", "here");
}
// The line of the Errorf call above.
constexpr int kLogFromHereLine = __LINE__ - 3;

TEST(LoggerTest, CallerReportingNamesTheCallSite) {
  Lines lines;
  auto logger = std::make_shared<Logger>(Level::kInfo, std::make_unique<JsonFormatter>(),
                                         lines.AsOutput(), true);
  LogFromHere(LogEntry(logger, nullptr));
  ASSERT_EQ(lines.Get().size(), 1u);
  const std::string got = lines.Get()[0];
  // The entry's own func field clashes with the caller's key. It moves to fields.func, and func
  // names the calling function.
  EXPECT_NE(got.find(R"("fields.func":"mine")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("func":"clog::{anonymous}::LogFromHere")"), std::string::npos) << got;
  EXPECT_NE(got.find("logger_test.cpp:" + std::to_string(kLogFromHereLine) + "\""),
            std::string::npos)
      << got;
}

// Many threads write through one fd; every line must arrive whole and none may be lost.
TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/clog_concurrency_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0);
  auto logger = std::make_shared<Logger>(Level::kInfo, std::make_unique<TextFormatter>(false),
                                         FdOutput(fd), false);
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  // Long enough that a torn write would show.
  const std::string filler(300, 'x');
  {
    // The threads are joined at the end of this block, so the file is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&, t] {
        LogEntry entry = LogEntry(logger, nullptr).WithField("thread", int64_t{t});
        for (int i = 0; i < kLines; ++i) entry.Infof("line {} {}", i, filler);
      });
    }
  }
  std::string text;
  char buf[65536];
  off_t offset = 0;
  // pread takes its own offset, so reading starts at the beginning of the file although the writes
  // have moved the descriptor's position.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset)) > 0; offset += n)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  int count = 0;
  const std::string prefix = "\x1b[36mINFO\x1b[0m[";
  for (const auto& line : testing::SplitLines(text)) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const size_t close = line.find("] line ");
    ASSERT_NE(close, std::string::npos) << line;
    // The text found at close is seven characters long, so the line's number starts right after
    // it.
    const int i = std::atoi(line.c_str() + close + 7);
    // The thread number is the last character, which works only while kThreads is at most 10.
    const int t = line.back() - '0';
    // Checked before both values are used as indexes into seen.
    ASSERT_TRUE(i >= 0 && i < kLines && t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(close + 1),
              fmt::format(" line {} {}  \x1b[36mthread\x1b[0m={}", i, filler, t));
    seen[t][i] = true;
    ++count;
  }
  // The total rules out extra lines and the count per thread rules out lost ones, so together they
  // prove that each line arrived exactly once.
  EXPECT_EQ(count, kThreads * kLines);
  for (const auto& s : seen) EXPECT_EQ(std::count(s.begin(), s.end(), true), kLines);
}

}  // namespace
}  // namespace clog
