// Queue selection by scheme and the backends' configuration from the queue URL; no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/url.h"
#include "queue/nats/client.h"
#include "queue/queue.h"
#include "queue/redis/client.h"
#include "test_logger.h"

namespace queue {
namespace {

using tolldesk::testing::CapturedLog;

// EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning void.
// After a failed parse the test goes on with an empty URL and is still reported as failed.
base::URL MustParse(const std::string& text) {
  auto url = base::ParseURL(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(base::URL{});
}

TEST(QueueNewTest, RejectsUnknownAndMissingSchemes) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The scheme is the text before the first colon, so "localhost:4222" is refused as scheme
  // "localhost", not as a missing one. The last two cases have an empty host, and the "nats: "
  // prefix or its absence tells which backend answered.
  const std::vector<Case> cases = {
      {"", R"(invalid queue scheme "")"},
      {"localhost:4222", R"(invalid queue scheme "localhost")"},
      {"amqp://127.0.0.1:5672", R"(invalid queue scheme "amqp")"},
      // Selection happens after the parser lower-cased the scheme: these reach the backends.
      {"NATS:///no-host", "nats: invalid host"},
      {"Redis:///no-host", "invalid host"},
  };
  for (const auto& c : cases) {
    auto q = New(base::Context::Background(), c.url);
    // Fatal, because error() on the next line may only be read when there is no value.
    ASSERT_FALSE(q.has_value()) << c.url;
    EXPECT_EQ(q.error().text(), c.error) << c.url;
  }
}

TEST(QueueNewTest, UnparsableUrlFailsWithTheParsersError) {
  // "zz" are not hex digits, so the escape is invalid. The expected text is taken from the parser
  // itself: New must pass the error on unchanged, whatever its wording.
  const std::string text = "nats://127.0.0.1:4222/%zz";
  auto parsed = base::ParseURL(text);
  ASSERT_FALSE(parsed.has_value());
  auto q = New(base::Context::Background(), text);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), parsed.error().text());
}

TEST(NatsConfigTest, FixedOptionsInOrderAndTheBufferOptionLast) {
  CapturedLog log(clog::Level::kTrace);
  auto config = nats::makeConfig(
      log.Context(),
      MustParse(
          "nats://user:pw@10.1.2.3:4222/path?request_timeout=2s&reconect_buffer_size=1048576"));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  // Only host and port are kept: the scheme, the user and password, the path and the query are all
  // gone from the address.
  EXPECT_EQ(config->url, "10.1.2.3:4222");
  EXPECT_EQ(config->request_timeout, std::chrono::seconds(2));

  std::vector<std::string> names;
  for (const auto& option : config->options) names.push_back(option.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "MaxReconnect", "ReconnectWait", "DisconnectErrHandler", "DisconnectHandler",
                       "ReconnectHandler", "ClosedHandler", "ReconnectBufSize"}));
  // Applying the options to a Settings shows the values they carry, which the names alone do not.
  nats::Settings settings = nats::Apply(config->options);
  EXPECT_EQ(settings.max_reconnect, -1);
  EXPECT_EQ(settings.reconnect_wait, std::chrono::seconds(3));
  EXPECT_EQ(settings.reconnect_buf_size, 1048576);
  EXPECT_TRUE(settings.handlers.disconnect_err && settings.handlers.disconnect &&
              settings.handlers.reconnect && settings.handlers.closed);

  EXPECT_EQ(log.Count({R"("msg":"set host to [10.1.2.3:4222]")", R"("func":"nats.makeConfig")"}),
            1u);
  EXPECT_EQ(log.Count({R"("msg":"set RequestTimeout to [2s]")", R"("level":"trace")"}), 1u);
  EXPECT_EQ(log.Count({R"("msg":"set ReconnectBufSize to [1048576]")"}), 1u);
}

TEST(NatsConfigTest, DefaultsAndOnlyTheExactBufferParameterName) {
  // The names differ from the accepted one by a single letter or by case. They are ignored without
  // an error, so a misspelled parameter leaves the default in force.
  for (const std::string query :
       {"", "?reconnect_buffer_size=1048576", "?Reconect_buffer_size=1", "?other=1"}) {
    auto config = nats::makeConfig(base::Context::Background(), MustParse("nats://h:4222" + query));
    ASSERT_TRUE(config.has_value()) << query;
    // Six is the list of the previous test without "ReconnectBufSize": that option is added only
    // when the URL sets the parameter.
    EXPECT_EQ(config->options.size(), 6u) << query;
    EXPECT_EQ(config->request_timeout, std::chrono::milliseconds(500)) << query;
    EXPECT_EQ(nats::Apply(config->options).reconnect_buf_size, 8 * 1024 * 1024) << query;
  }
  // Only the first of repeated values counts.
  auto config = nats::makeConfig(base::Context::Background(),
                                 MustParse("nats://h:4222?request_timeout=90s&request_timeout=x"));
  // The second value, "x", is no duration, so success here already shows that it was never parsed.
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->request_timeout, std::chrono::seconds(90));
}

TEST(NatsConfigTest, Errors) {
  struct Case {
    std::string url;
    std::string error;
  };
  // A parameter that is present but empty is an error, unlike an absent one, which gives the
  // default. The buffer size is a plain number without units, and twenty nines exceed the 64-bit
  // maximum of about 9.2e18. A broken escape fails the configuration even in a parameter nobody
  // reads; MustParse accepts that URL, so the query is decoded only in makeConfig.
  const std::vector<Case> cases = {
      {"nats:///subject", "nats: invalid host"},
      {"nats://h:4222?request_timeout=soon", base::ParseDuration("soon").error().text()},
      {"nats://h:4222?request_timeout=", base::ParseDuration("").error().text()},
      {"nats://h:4222?reconect_buffer_size=1MB", R"(strconv.Atoi: parsing "1MB": invalid syntax)"},
      {"nats://h:4222?reconect_buffer_size=99999999999999999999",
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"nats://h:4222?a=%zz", base::ParseQuery("a=%zz").error().text()},
  };
  for (const auto& c : cases) {
    auto config = nats::makeConfig(base::Context::Background(), MustParse(c.url));
    ASSERT_FALSE(config.has_value()) << c.url;
    EXPECT_EQ(config.error().text(), c.error) << c.url;
  }
  // A bad option fails the creation before any connection is tried (port 1 has no server, so a
  // connection attempt would fail differently).
  auto q = New(base::Context::Background(), "nats://127.0.0.1:1?request_timeout=soon");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), base::ParseDuration("soon").error().text());
}

TEST(NatsConfigTest, HandlersLogTheirLinesThroughTheEntryOfNew) {
  CapturedLog log(clog::Level::kTrace);
  // The handlers take no context when called, so this field can reach their log lines only through
  // the context given to makeConfig.
  base::Context ctx = clog::WithField(log.Context(), "service", "tolldesk-1");
  auto config = nats::makeConfig(ctx, MustParse("nats://h:4222"));
  ASSERT_TRUE(config.has_value());
  nats::Handlers handlers = nats::Apply(config->options).handlers;
  // The handlers are called directly, in place of the connection events that would trigger them.
  handlers.disconnect_err("EOF");
  handlers.disconnect();
  handlers.reconnect("nats://127.0.0.1:4222");
  handlers.closed();

  EXPECT_EQ(log.Count({R"("msg":"nats disconnected with reason: EOF")", R"("level":"error")",
                       R"("func":"natshelper.DisconnectErrHandler")", R"("service":"tolldesk-1")"}),
            1u);
  // The closing quote right after "disconnected" keeps this pattern from matching the line with a
  // reason, so each handler is counted on its own.
  EXPECT_EQ(log.Count({R"("msg":"nats disconnected")", R"("level":"error")",
                       R"("func":"natshelper.DisconnectHandler")", R"("service":"tolldesk-1")"}),
            1u);
  EXPECT_EQ(
      log.Count({R"("msg":"nats reconnected to nats://127.0.0.1:4222")", R"("level":"warning")",
                 R"("func":"natshelper.ReconnectHandler")", R"("service":"tolldesk-1")"}),
      1u);
  EXPECT_EQ(log.Count({R"("msg":"connection closed")", R"("level":"error")",
                       R"("func":"natshelper.ClosedHandler")", R"("service":"tolldesk-1")"}),
            1u);
}

TEST(RedisConfigTest, TimeoutsAndErrors) {
  CapturedLog log(clog::Level::kTrace);
  auto config = redis::makeConfig(
      log.Context(), MustParse("redis://a:1,b:2?dial_timeout=1s&request_timeout=250ms"));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  // The list stays one comma-separated string here; it is split into addresses only when the
  // client is made.
  EXPECT_EQ(config->endpoints, "a:1,b:2");
  EXPECT_EQ(config->dial_timeout, std::chrono::seconds(1));
  EXPECT_EQ(config->request_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(log.Count({R"("msg":"set host to [a:1,b:2]")", R"("func":"queuer.redis.makeConfig")"}),
            1u);
  EXPECT_EQ(log.Count({R"("msg":"set DialTimeout to [1s]")"}), 1u);
  EXPECT_EQ(log.Count({R"("msg":"set RequestTimeout to [250ms]")"}), 1u);

  auto defaults = redis::makeConfig(base::Context::Background(), MustParse("redis://a:1"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->dial_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults->request_timeout, std::chrono::seconds(5));

  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"redis:///0", "invalid host"},
      {"redis://a:1?dial_timeout=fast", base::ParseDuration("fast").error().text()},
      {"redis://a:1?request_timeout=5", base::ParseDuration("5").error().text()},
      {"redis://a:1?x=%4", base::ParseQuery("x=%4").error().text()},
  };
  for (const auto& c : cases) {
    // Going through New also checks that the backend's configuration errors reach the caller
    // unchanged.
    auto q = New(base::Context::Background(), c.url);
    ASSERT_FALSE(q.has_value()) << c.url;
    EXPECT_EQ(q.error().text(), c.error) << c.url;
  }
}

TEST(RedisClientTest, MadeOnFirstUsePlainOrSentinel) {
  // Nothing listens on these ports: the publications fail, but the client they made shows how
  // the backend addresses Redis.
  auto plain = redis::Client::New(base::Context::Background(), MustParse("redis://127.0.0.1:1"));
  ASSERT_TRUE(plain.has_value());
  // New succeeds without a server and leaves the client unset; the first Publish creates it.
  EXPECT_EQ((*plain)->rdb(), nullptr);
  // An Error is true when it holds a failure, so this expects the publication to fail.
  EXPECT_TRUE((*plain)->Publish(base::Context::Background(), "states", RawJson("{}")));
  // The failed publication must still leave the client in place, or its options could not be read
  // below.
  ASSERT_NE((*plain)->rdb(), nullptr);
  EXPECT_EQ((*plain)->rdb()->options().addrs, (std::vector<std::string>{"127.0.0.1:1"}));

  auto sentinel = redis::Client::New(base::Context::Background(),
                                     MustParse("redis://127.0.0.1:1,127.0.0.1:2,127.0.0.1:3"));
  ASSERT_TRUE(sentinel.has_value());
  EXPECT_TRUE((*sentinel)->Publish(base::Context::Background(), "states", RawJson("{}")));
  ASSERT_NE((*sentinel)->rdb(), nullptr);
  // Several endpoints select Sentinel mode: all three become addresses, and a master name is set
  // as well.
  EXPECT_EQ((*sentinel)->rdb()->options().addrs.size(), 3u);
  EXPECT_EQ((*sentinel)->rdb()->options().master_name, "master");
  EXPECT_TRUE((*sentinel)->Close().ok());
}

TEST(RawJsonTest, CompactsValidJsonAndRefusesText) {
  auto ok = RawJson(R"({ "a" : [1, 2] })").MarshalJSON();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"a":[1,2]})");
  // Invalid text gives an error instead of being passed through, so a publisher can refuse it
  // before sending.
  EXPECT_FALSE(RawJson("not json").MarshalJSON().has_value());
}

}  // namespace
}  // namespace queue
