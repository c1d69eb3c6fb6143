#include "lokihook/hook.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_loki.h"

namespace lokihook {
namespace {

using namespace std::chrono_literals;
using testing::AllLines;
using testing::ClosedPort;
using ::testing::ElementsAre;
using testing::FakeLoki;
using ::testing::HasSubstr;
using testing::ParsePushBody;
using ::testing::StartsWith;

TEST(SetDefaultTest, FillsEmptySettingsAndStretchesAOneSecondWait) {
  struct Case {
    Config in;
    Config want;
  };
  const Case cases[] = {
      {{}, {kDefaultURL, R"({source="localhost"})", 0s, 10000}},
      {{"", "", 1s, 0}, {kDefaultURL, R"({source="localhost"})", 5s, 10000}},
      {{"", "", 2s, 0}, {kDefaultURL, R"({source="localhost"})", 2s, 10000}},
      {{"", "", 999ms, -5}, {kDefaultURL, R"({source="localhost"})", 999ms, 10000}},
      {{"http://loki:80/p", "{a=\"b\"}", 10s, 7}, {"http://loki:80/p", "{a=\"b\"}", 10s, 7}},
  };
  for (const auto& c : cases) {
    Config got = c.in;
    setDefault(got);
    EXPECT_EQ(got.url, c.want.url);
    EXPECT_EQ(got.labels, c.want.labels);
    EXPECT_EQ(got.batch_wait, c.want.batch_wait);
    EXPECT_EQ(got.batch_size, c.want.batch_size);
  }
  EXPECT_EQ(std::string(kDefaultURL), "http://localhost:3100/api/prom/push");
}

TEST(NewHookTest, WithoutSettingsUsesTheDefaults) {
  auto hook = NewHook(nullptr);
  ASSERT_TRUE(hook.has_value()) << hook.error().text();
  const ClientConfig& c = (*hook)->client().config();
  EXPECT_EQ(c.push_url, "http://localhost:3100/api/prom/push");
  EXPECT_EQ(c.labels, R"({source="localhost"})");
  EXPECT_EQ(c.batch_size, 10000);
  EXPECT_EQ(c.batch_wait, 0s);
  EXPECT_EQ(c.send_level, PushLevel::kDebug);

  Config one_second{"", "", 1s, 0};
  auto stretched = NewHook(&one_second);
  ASSERT_TRUE(stretched.has_value());
  EXPECT_EQ((*stretched)->client().config().batch_wait, 5s);
}

// The default URL really reaches port 3100 on the loopback interface, when the port is free.
TEST(NewHookTest, WithoutSettingsPushesToPort3100OnPathApiPromPush) {
  FakeLoki loki(204, false, 3100);
  if (!loki.ok()) GTEST_SKIP() << "port 3100 is in use on this machine";
  auto hook = NewHook(nullptr);
  ASSERT_TRUE(hook.has_value());
  ASSERT_TRUE((*hook)->Fire({kLevelInfo, "hello", {}}).ok());
  ASSERT_TRUE(loki.WaitForRequests(1));
  auto request = loki.requests()[0];
  EXPECT_EQ(request.target, "/api/prom/push");
  auto body = ParsePushBody(request.body);
  ASSERT_TRUE(body.has_value()) << request.body;
  EXPECT_EQ(body->labels, R"({source="localhost"})");
  ASSERT_EQ(body->entries.size(), 1u);
  EXPECT_EQ(body->entries[0].second, "Info: hello | ");
}

TEST(NewHookTest, FailsWhenThePushClientCannotBeCreated) {
  Config config{"ftp://loki:3100/loki/api/v1/push", "", 0s, 0};
  auto hook = NewHook(&config);
  ASSERT_FALSE(hook.has_value());
  EXPECT_THAT(hook.error().text(), StartsWith("init loki push client error: "));
  EXPECT_THAT(hook.error().text(), HasSubstr("ftp"));
}

TEST(HookTest, LevelsAreTraceToError) {
  auto hook = NewHook(nullptr);
  ASSERT_TRUE(hook.has_value());
  EXPECT_THAT((*hook)->Levels(),
              ElementsAre(kLevelTrace, kLevelDebug, kLevelInfo, kLevelWarning, kLevelError));
}

TEST(HookTest, FireMapsLevelsAndFormatsMessageAndFields) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  Config config{loki.url(), R"({hostname="h"})", 0s, 100};
  auto hook = NewHook(&config);
  ASSERT_TRUE(hook.has_value());

  struct Case {
    LokiLine line;
    std::vector<std::string> want;  // any of these
  };
  const std::vector<Case> cases = {
      {{kLevelInfo, "no fields", {}}, {"Info: no fields | "}},
      {{kLevelError, "request error: boom", {{"func", "api.usecase.CheckSession"}}},
       {R"(Error: request error: boom |  func="api.usecase.CheckSession")"}},
      {{kLevelWarning, "w", {{"a", "1"}, {"b", "x"}}},
       {R"(Warn: w |  a="1" b="x")", R"(Warn: w |  b="x" a="1")"}},
      {{kLevelInfo, "started", {{"func", "main"}, {"guid", "cn0k3v8s1"}}},
       {R"(Info: started |  func="main" guid="cn0k3v8s1")",
        R"(Info: started |  guid="cn0k3v8s1" func="main")"}},
      {{kLevelDebug, "d", {}}, {"Debug: d | "}},
      {{kLevelTrace, "t", {{"k", "with \"quote\""}}}, {R"(Debug: t |  k="with "quote"")"}},
  };
  for (const auto& c : cases) EXPECT_TRUE((*hook)->Fire(c.line).ok());
  ASSERT_TRUE(loki.WaitFor([&](const auto& r) {
    auto lines = AllLines(r);
    return lines && lines->size() >= cases.size();
  }));
  auto lines = *AllLines(loki.requests());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<::testing::Matcher<std::string>> any;
    for (const auto& w : cases[i].want) any.push_back(w);
    EXPECT_THAT(lines[i], ::testing::AnyOfArray(any)) << "case " << i;
  }
  EXPECT_EQ(ParsePushBody(loki.requests()[0].body)->labels, R"({hostname="h"})");
}

TEST(HookTest, FireRejectsLevelsOutsideItsOwnAndHandsNothingOver) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  Config config{loki.url(), "", 0s, 1};
  auto hook = NewHook(&config);
  ASSERT_TRUE(hook.has_value());
  for (int level : {kLevelPanic, kLevelFatal, 7, -1}) {
    base::Error err = (*hook)->Fire({level, "m", {{"a", "b"}}});
    EXPECT_TRUE(base::Is(err, ErrUnknownLogLevel)) << level;
    EXPECT_EQ(err.text(), "unknown log level");
  }
  ASSERT_TRUE((*hook)->Fire({kLevelError, "marker", {}}).ok());
  ASSERT_TRUE(loki.WaitForRequests(1));
  EXPECT_THAT(*AllLines(loki.requests()), ElementsAre("Error: marker | "));
}

// A log call must not wait for Loki, whether nothing listens or the server never answers.
TEST(HookTest, ADeadServerDoesNotSlowFire) {
  FakeLoki silent(204, /*silent=*/true);
  ASSERT_TRUE(silent.ok());
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/loki/api/v1/push", silent.url()};
  for (const auto& url : urls) {
    for (auto wait : {0s, 2s}) {
      Config config{url, "", wait, 100};
      auto hook = NewHook(&config);
      ASSERT_TRUE(hook.has_value());
      LokiLine line{kLevelInfo, "payment stored", {{"func", "api.usecase.ChangeSession"}}};
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*hook)->Fire(line).ok());
      auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_LT(elapsed, 1s) << url << " wait " << wait.count();
      start = std::chrono::steady_clock::now();
      hook->reset();  // stops the push client's task, even in the middle of a send
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << url;
    }
  }
}

}  // namespace
}  // namespace lokihook
