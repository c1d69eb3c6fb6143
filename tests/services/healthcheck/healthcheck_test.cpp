/*
 * Checks the health report and the readiness answer, mostly as a client sees them over HTTP.
 * Health answers 200 whatever the readiness, while readiness calls a function at each request and
 * turns a non-empty reason into a 503 that carries it. Routes are added before the server starts,
 * and requests then go to the port it reports. The last test replaces the hand-set reason with a
 * real database on a small disk and a context that is cancelled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "database/database.h"
#include "http/server.h"
#include "services/healthcheck/controller/controller.h"
#include "support/database/update.h"
#include "support/disk/small_disk.h"
#include "test_http.h"

namespace tolldesk::healthcheck::controller {
namespace {

// Half a second, given as 500000000 ns, prints as ".5" without trailing zeros, and the offset of 3
// * 3600 seconds prints as "+03:00".
TEST(HealthTest, JsonKeysInOrderWithRfc3339Time) {
  HealthData d{"gate-1", "OK", "1.9.12-rc",
               base::Time::Date(2024, 3, 1, 10, 20, 30, 500000000, 3 * 3600)};
  EXPECT_EQ(
      d.ToJSON(),
      R"({"service":"gate-1","status":"OK","version":"1.9.12-rc","start_at":"2024-03-01T10:20:30.5+03:00"})");
}

// Equal results from two calls show that the time is stored, not read anew; the offset check shows
// that it is in the same zone as Now().
TEST(HealthTest, StartTimeIsTakenOnceBeforeMain) {
  base::Time a = StartAt();
  EXPECT_EQ(a, StartAt());
  EXPECT_FALSE(a.After(base::Time::Now()));
  EXPECT_EQ(a.OffsetSeconds(), base::Time::Now().OffsetSeconds());
}

TEST(HealthTest, ServedOverHttp) {
  http::Server server(base::Context::Background());
  New(server, "", "1.9.12-rc");
  // Port 0 lets the system pick a free port, so tests can run side by side. Start returns an
  // error, hence false means that it started.
  ASSERT_FALSE(server.Start(0));
  auto res = testing::Fetch(server.port(), "GET", "/health?pretty");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("content-type"), "application/json; charset=UTF-8");
  std::string start = StartAt().FormatRFC3339Nano();
  EXPECT_EQ(res->body,
            "{\n  \"service\": \"\",\n  \"status\": \"OK\",\n  \"version\": \"1.9.12-rc\",\n"
            "  \"start_at\": \"" +
                start + "\"\n}\n");
}

// Each request asks for the reason anew: the answer turns 503 with it and back to 200.
TEST(ReadyTest, AnswerFollowsTheReasonAtEachRequest) {
  http::Server server(base::Context::Background());
  New(server, "gate-1", "1.9.12-rc");
  std::mutex mu;
  std::string reason;  // guarded by mu
  NewReady(server, [&] {
    std::lock_guard lock(mu);
    return reason;
  });
  ASSERT_FALSE(server.Start(0));
  const struct {
    std::string reason;
    int status;
    std::string body;
  } cases[] = {
      {"", 200, R"({"status":"ready"})"},
      {"outbox file refuses writes after a failed commit: No space left on device", 503,
       R"({"status":"not ready","reason":"outbox file refuses writes after a failed commit: No space left on device"})"},
      {"stopping", 503, R"({"status":"not ready","reason":"stopping"})"},
      {"a \"quoted\" <cause>", 503,
       R"({"status":"not ready","reason":"a \"quoted\" \u003ccause\u003e"})"},
      {"", 200, R"({"status":"ready"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    {
      // The lock must be released before the fetch: the readiness callback takes the same mutex,
      // so holding it here would keep the answer from ever coming.
      std::lock_guard lock(mu);
      reason = c.reason;
    }
    auto res = testing::Fetch(server.port(), "GET", "/ready");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("content-type"), "application/json; charset=UTF-8");
    EXPECT_EQ(res->body, c.body + "\n");
    // Liveness is another matter: the health report does not change.
    auto health = testing::Fetch(server.port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  auto res = testing::Fetch(server.port(), "GET", "/ready?pretty");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\n  \"status\": \"ready\"\n}\n");
}

// The gateway's readiness over a real outbox file on a disk that fills up and is freed again,
// then over the stop of the process, which outranks everything else.
TEST(ReadyTest, PaymentReadinessFollowsTheOutboxAndTheStop) {
  char tmpl[] = "/tmp/ready-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Removed after the disk is unmounted.
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  std::string why;
  // Locals are destroyed in reverse order, so declaring the disk after the folder guard and before
  // the database closes the file first, then unmounts, then removes the folder.
  const std::unique_ptr<testing::SmallDisk> disk = testing::SmallDisk::Mount(dir, 1 << 20, &why);
  // Where the disk cannot be mounted, the test is skipped with the reason and not failed.
  if (!disk) GTEST_SKIP() << why;
  base::Result<std::shared_ptr<database::Database>> opened = database::Database::Open(dir);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<database::Database> db = std::move(*opened);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<database::WriteState> states;  // guarded by mu
  // Collects state changes for the wait further down; the lock is needed because the callback may
  // run on a thread other than the test's.
  db->OnWriteStateChange([&](database::WriteState state, const base::Error&) {
    std::lock_guard lock(mu);
    states.push_back(state);
    changed.notify_all();
  });
  base::Result<database::Bucket> bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  // The server gets a context apart from ctx, so it can still answer after stop() has cancelled
  // that one.
  http::Server server(base::Context::Background());
  NewReady(server, PaymentReadiness(ctx, [db] { return db->WriteRefusal(); }));
  ASSERT_FALSE(server.Start(0));
  // A failed fetch becomes a plain string, so it shows up in the comparison instead of ending the
  // test inside the lambda.
  const auto ready = [&] {
    auto res = testing::Fetch(server.port(), "GET", "/ready");
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  EXPECT_EQ(ready(), "200 {\"status\":\"ready\"}\n");

  ASSERT_TRUE(disk->Fill());
  // The value is 256 KiB on a 1 MiB disk that is already full, so the commit fails and its error
  // becomes the reason expected below.
  const base::Error failed = UpdateAndWait(*db, [&](database::WriteTxn& txn) {
    return txn.Put(*bucket, "big", std::string(256 << 10, 'x'));
  });
  ASSERT_TRUE(failed);
  // The error text is pasted in as it is, so this match relies on it holding nothing that JSON
  // would escape.
  EXPECT_EQ(ready(),
            "503 {\"status\":\"not ready\",\"reason\":\"outbox file refuses writes after a failed "
            "commit: " +
                failed.text() + "\"}\n");

  disk->Free();
  {
    std::unique_lock lock(mu);
    // Two changes are awaited, into refusal and back out of it. The predicate also covers changes
    // that came before the wait began, and the limit turns a missing recovery into a failure
    // instead of a hang.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return states.size() >= 2; }));
  }
  EXPECT_EQ(ready(), "200 {\"status\":\"ready\"}\n");

  // Writes are accepted again by now, so the 503 that follows can come only from the cancelled
  // context.
  stop();
  EXPECT_EQ(ready(), "503 {\"status\":\"not ready\",\"reason\":\"stopping\"}\n");
  server.Stop();
  // The state callback refers to mu, changed and states, which are declared after db and so
  // destroyed before it. Without this reset, db would keep the database alive beyond them.
  db.reset();
}

}  // namespace
}  // namespace tolldesk::healthcheck::controller
