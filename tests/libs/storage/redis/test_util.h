// Helpers shared by the Redis engine tests: a server with a connected engine, raw commands and
// bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/url.h"
#include "storage/redis/client.h"
#include "support/redis/redis_server.h"

namespace storage::redis::testing {

// The error text goes into the failure message, because without it a refused connection and a
// malformed URL would look alike in the test output.
inline std::shared_ptr<Client> EngineFor(const std::string& url) {
  auto parsed = base::ParseURL(url);
  EXPECT_TRUE(parsed.has_value());
  auto client = Client::New(base::Context(), *parsed);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return *client;
}

// Polls `condition` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The check after the loop catches a condition that came true during the last 20 ms sleep, and
  // it means a zero limit still tests once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    engine_ = EngineFor(server_->url());
  }

  // A failed exchange comes back as text starting with "ERR ", so callers can compare any outcome
  // as a plain string.
  std::string Raw(const std::vector<std::string>& args) {
    auto reply = testsupport::RawCommand(server_->address(), args);
    return reply ? *reply : "ERR " + reply.error().text();
  }
  // The reply must start with a number: the ERR text that Raw gives on failure makes std::stoll
  // throw.
  int64_t PTTL(const std::string& key) { return std::stoll(Raw({"PTTL", key})); }

  base::Context ctx_;
  std::unique_ptr<testsupport::RedisServer> server_;
  // Declared after server_, so the fixture drops its engine reference before the server is
  // destroyed.
  std::shared_ptr<Client> engine_;
};

}  // namespace storage::redis::testing
