#include <gtest/gtest.h>

#include "app/http/server.h"
#include "base/time.h"
#include "services/healthcheck/controller/controller.h"
#include "test_http.h"

namespace tolldesk::healthcheck::controller {
namespace {

TEST(HealthTest, JsonKeysInOrderWithRfc3339Time) {
  HealthData d{"gate-1", "OK", "1.9.12-rc", base::Time::Date(2024, 3, 1, 10, 20, 30, 500000000, 3 * 3600)};
  EXPECT_EQ(d.ToJSON(),
            R"({"service":"gate-1","status":"OK","version":"1.9.12-rc","start_at":"2024-03-01T10:20:30.5+03:00"})");
}

TEST(HealthTest, StartTimeIsTakenOnceBeforeMain) {
  base::Time a = StartAt();
  EXPECT_EQ(a, StartAt());
  EXPECT_FALSE(a.After(base::Time::Now()));
  EXPECT_EQ(a.OffsetSeconds(), base::Time::Now().OffsetSeconds());
}

TEST(HealthTest, ServedOverHttp) {
  app::http::Server server(base::Context::Background());
  New(server, "", "1.9.12-rc");
  ASSERT_FALSE(server.Start(0));
  auto res = testing::Fetch(server.port(), "GET", "/health?pretty");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("content-type"), "application/json; charset=UTF-8");
  std::string start = StartAt().FormatRFC3339Nano();
  EXPECT_EQ(res->body, "{\n  \"service\": \"\",\n  \"status\": \"OK\",\n  \"version\": \"1.9.12-rc\",\n"
                       "  \"start_at\": \"" + start + "\"\n}\n");
}

}  // namespace
}  // namespace tolldesk::healthcheck::controller
