// The HTTP host over real sockets: routing, middleware, limits and concurrency.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/http_host.h"
#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/duration.h"
#include "base/sync.h"
#include "base/time.h"
#include "http/server.h"
#include "services/healthcheck/controller/controller.h"
#include "services/metrics/controller/controller.h"
#include "test_http.h"
#include "test_logger.h"

namespace tolldesk::app {
namespace {

using testing::CapturedLog;
using testing::Client;
using testing::Fetch;
using testing::LinePipe;
using testing::RawRequest;

// 48 MiB of letters in a pattern that a misplaced piece would break.
const std::string& LargeText() {
  static const std::string text = [] {
    std::string t(48 << 20, '\0');
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + i % 4093 % 26);
    return t;
  }();
  return text;
}

// A server as the service builds it, with routes that show each behaviour.
class HttpHostTest : public ::testing::Test {
 protected:
  void StartServer(clog::Level level, http::ServerOptions options = {},
                   auth::AddressSet trusted_proxies = {}) {
    log_ = std::make_unique<CapturedLog>(level);
    ctx_ = log_->Context();
    HttpHostOptions host;
    host.access_log_fd = access_log_.write_fd();
    host.server = options;
    host.trusted_proxies = std::move(trusted_proxies);
    server_ = HttpServer(ctx_, host);
    healthcheck::controller::New(*server_, "gate-1", "1.2.3");
    metrics::controller::New(ctx_, *server_);
    server_->Handle("POST", "/echo",
                    [](http::Request& req, http::ResponseWriter& w) -> base::Async<base::Error> {
                      co_return w.Text(200, "text/plain", req.body);
                    });
    server_->Handle(
        "GET", "/xml", [](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
          co_return w.XML(200, w.pretty() ? "<a>\n  <b>1</b>\n</a>" : "<a><b>1</b></a>");
        });
    server_->Handle("GET", "/json",
                    [](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                      co_return w.JSON(201, R"({"a":{"b":[1,2]}})");
                    });
    server_->Handle("GET", "/fail",
                    [](http::Request&, http::ResponseWriter&) -> base::Async<base::Error> {
                      co_return base::Error::New("write failed");
                    });
    // Holds a thread of the test's blocking pool until released or until the request's context
    // ends, as a call that can only block would.
    server_->Handle(
        "GET", "/slow",
        [this](http::Request& req, http::ResponseWriter& w) -> base::Async<base::Error> {
          ++slow_started_;
          auto wait = blocking_.Run([this, ctx = req.ctx] { return release_.Wait(ctx); });
          const bool released = co_await std::move(wait);
          if (!released) {
            request_cancelled_.Fire();
            co_return base::Error();
          }
          co_return w.Text(200, "text/plain", "slow");
        });
    // Answers when the test finishes it, from the test's thread; holds no thread meanwhile.
    server_->Handle("GET", "/later",
                    [this](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                      clog::Entry(ctx_).Infof("later: handed on");
                      auto finished =
                          base::AwaitCallback<bool>([this](std::function<void(bool)> done) {
                            std::lock_guard lock(later_mu_);
                            later_.push_back([this, done = std::move(done)] {
                              clog::Entry(ctx_).Infof("later: answered");
                              done(true);
                            });
                          });
                      co_await std::move(finished);
                      co_return w.Text(202, "text/plain", "later");
                    });
    server_->Handle("GET", "/throw",
                    [](http::Request&, http::ResponseWriter&) -> base::Async<base::Error> {
                      throw std::runtime_error("handler bug");
                      co_return base::Error();
                    });
    // Loses the completion it waits for without calling it, as a peer that drops a call would.
    server_->Handle("GET", "/lost",
                    [](http::Request&, http::ResponseWriter&) -> base::Async<base::Error> {
                      auto never = base::AwaitCallback<bool>([](std::function<void(bool)> done) {
                        std::function<void(bool)> lost = std::move(done);
                      });
                      co_await std::move(never);
                      co_return base::Error();
                    });
    // An answer larger than a socket's buffers on both ends hold.
    server_->Handle("GET", "/large",
                    [](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                      co_return w.Text(200, "text/plain", LargeText());
                    });
    // Answers with the name of the thread it runs on.
    server_->Handle("POST", "/where",
                    [](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                      char name[16] = {};
                      pthread_getname_np(pthread_self(), name, sizeof name);
                      co_return w.Text(200, "text/plain", name);
                    });
    ASSERT_FALSE(server_->Start(0));
    port_ = server_->port();
  }

  void TearDown() override {
    release_.Fire();
    if (server_) server_->Stop();
  }

  // The next access log line, parsed.
  simdjson::dom::element NextAccess() {
    auto line = access_log_.NextLine();
    EXPECT_TRUE(line.has_value()) << "no access log line";
    access_lines_.push_back(line.value_or("{}"));
    return parser_.parse(access_lines_.back());
  }

  // Finishes the oldest waiting /later request; false when none waits within 5 s.
  bool FinishLater() {
    std::function<void()> finish;
    if (!WaitFor([&] {
          std::lock_guard lock(later_mu_);
          return !later_.empty();
        })) {
      return false;
    }
    {
      std::lock_guard lock(later_mu_);
      finish = std::move(later_.front());
      later_.pop_front();
    }
    finish();
    return true;
  }

  bool WaitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  LinePipe access_log_;
  std::unique_ptr<CapturedLog> log_;
  base::Context ctx_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  base::Signal release_;
  base::Signal request_cancelled_;
  base::BlockingPool blocking_{base::Context::Background(), 8, "test-blocking-"};
  std::atomic<int> slow_started_{0};
  std::mutex later_mu_;
  std::deque<std::function<void()>> later_;  // guarded by later_mu_
  simdjson::dom::parser parser_;
  std::list<std::string> access_lines_;  // parsed elements point into these
};

TEST_F(HttpHostTest, RoutesAnswerWithStatusAndAccessLogLine) {
  StartServer(clog::Level::kInfo);
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, error;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "application/json; charset=UTF-8", ""},
      {"GET", "/json", 201, "application/json; charset=UTF-8", ""},
      {"GET", "/xml", 200, "application/xml; charset=UTF-8", ""},
      {"GET", "/nowhere", 404, "application/json; charset=UTF-8", "code=404, message=Not Found"},
      {"POST", "/health", 405, "application/json; charset=UTF-8",
       "code=405, message=Method Not Allowed"},
      {"GET", "/health/", 404, "application/json; charset=UTF-8", "code=404, message=Not Found"},
      {"GET", "/fail", 500, "application/json; charset=UTF-8", "write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Fetch(port_, c.method, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("content-type"), c.content_type);
    auto line = NextAccess();
    EXPECT_EQ(int64_t(line["status"]), c.status);
    EXPECT_EQ(std::string_view(line["method"]), c.method);
    EXPECT_EQ(std::string_view(line["uri"]), c.target);
    EXPECT_EQ(std::string_view(line["error"]), c.error);
    EXPECT_EQ(uint64_t(line["bytes_out"]), res->body.size());
  }
}

TEST_F(HttpHostTest, AccessLogLineHasEveryKeyInOrderWithItsType) {
  StartServer(clog::Level::kInfo);
  auto res = Fetch(port_, "POST", "/echo?x=1",
                   "User-Agent: probe/1\r\nX-Forwarded-For: 10.1.2.3, 10.9.9.9\r\n", "hello");
  ASSERT_TRUE(res);
  auto line = NextAccess();
  std::vector<std::pair<std::string_view, simdjson::dom::element_type>> keys;
  for (auto field : line.get_object()) keys.emplace_back(field.key, field.value.type());
  using T = simdjson::dom::element_type;
  const std::vector<std::pair<std::string_view, T>> want = {
      {"time", T::STRING},          {"id", T::STRING},
      {"remote_ip", T::STRING},     {"host", T::STRING},
      {"method", T::STRING},        {"uri", T::STRING},
      {"user_agent", T::STRING},    {"status", T::INT64},
      {"error", T::STRING},         {"latency", T::INT64},
      {"latency_human", T::STRING}, {"bytes_in", T::INT64},
      {"bytes_out", T::INT64}};
  EXPECT_EQ(keys, want);
  // Any client can write X-Forwarded-For: without trusted proxies it names no one.
  EXPECT_EQ(std::string_view(line["remote_ip"]), "127.0.0.1");
  EXPECT_EQ(std::string_view(line["host"]), "test.local");
  EXPECT_EQ(std::string_view(line["uri"]), "/echo?x=1");
  EXPECT_EQ(std::string_view(line["user_agent"]), "probe/1");
  EXPECT_EQ(int64_t(line["bytes_in"]), 5);
  EXPECT_EQ(int64_t(line["bytes_out"]), 5);
  EXPECT_TRUE(base::Time::ParseRFC3339(std::string_view(line["time"])).has_value());
  auto human = base::ParseDuration(std::string_view(line["latency_human"]));
  ASSERT_TRUE(human);
  EXPECT_EQ(human->count(), int64_t(line["latency"]));
}

// Behind a trusted proxy, the access line names the client the proxy forwarded for: the
// rightmost address that is not itself a trusted proxy.
TEST_F(HttpHostTest, AccessLogBelievesForwardedAddressesFromTrustedProxiesOnly) {
  auto trusted = auth::AddressSet::Parse({"127.0.0.1", "10.9.9.0/24"});
  ASSERT_TRUE(trusted) << trusted.error().text();
  StartServer(clog::Level::kInfo, {}, *trusted);
  struct Case {
    std::string headers;
    std::string remote_ip;
  } cases[] = {
      {"X-Forwarded-For: 10.1.2.3, 10.9.9.9\r\n", "10.1.2.3"},
      {"X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-For: 10.1.2.3\r\n", "10.1.2.3"},
      {"", "127.0.0.1"},
      {"X-Real-Ip: 10.1.2.3\r\n", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    ASSERT_TRUE(Fetch(port_, "POST", "/echo", c.headers, "x"));
    EXPECT_EQ(std::string_view(NextAccess()["remote_ip"]), c.remote_ip);
  }
}
TEST_F(HttpHostTest, RequestIdIsEchoedOrMadeAndLogged) {
  StartServer(clog::Level::kInfo);
  auto given = Fetch(port_, "GET", "/health", "X-Request-Id: abc\r\n");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Header("x-request-id"), "abc");
  EXPECT_EQ(std::string_view(NextAccess()["id"]), "abc");

  auto made = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(made);
  std::string id = made->Header("x-request-id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{32}"))) << id;
  auto line = NextAccess();
  EXPECT_EQ(std::string_view(line["id"]), id);
  EXPECT_EQ(std::string_view(line["remote_ip"]), "127.0.0.1");
  auto other = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Header("x-request-id"), id);
}

TEST_F(HttpHostTest, PrettyIndentsJsonAndXml) {
  StartServer(clog::Level::kInfo);
  auto compact = Fetch(port_, "GET", "/json");
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->body, "{\"a\":{\"b\":[1,2]}}\n");
  auto pretty = Fetch(port_, "GET", "/json?pretty");
  ASSERT_TRUE(pretty);
  EXPECT_EQ(pretty->body, "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}\n");
  auto valued = Fetch(port_, "GET", "/json?x=%zz&pretty=1");
  ASSERT_TRUE(valued);
  EXPECT_EQ(valued->body, pretty->body);

  auto xml = Fetch(port_, "GET", "/xml");
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a><b>1</b></a>");
  auto xml_pretty = Fetch(port_, "GET", "/xml?pretty");
  ASSERT_TRUE(xml_pretty);
  EXPECT_EQ(xml_pretty->body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n  <b>1</b>\n</a>");
}

TEST_F(HttpHostTest, BodyDumpAtTraceButNotForMetrics) {
  StartServer(clog::Level::kTrace);
  ASSERT_TRUE(Fetch(port_, "POST", "/echo", "", "ping"));
  ASSERT_TRUE(Fetch(port_, "GET", "/metrics"));
  ASSERT_TRUE(Fetch(port_, "GET", "/metrics?name=x"));
  ASSERT_TRUE(Fetch(port_, "GET", "/health"));
  for (int i = 0; i < 4; ++i) NextAccess();  // every answer is logged before it is sent
  EXPECT_EQ(log_->Count({"request: ping", "http.BodyDump", "\"trace\""}), 1u);
  EXPECT_EQ(log_->Count({"response: ping", "http.BodyDump"}), 1u);
  // The health request has no body: only its response is dumped.
  EXPECT_EQ(log_->Count({"request: "}), 1u);
  EXPECT_EQ(log_->Count({"response: {"}), 1u);
  EXPECT_EQ(log_->Count({"process_cpu_seconds_total"}), 0u);
}

TEST_F(HttpHostTest, NoBodyDumpAtDebug) {
  StartServer(clog::Level::kDebug);
  ASSERT_TRUE(Fetch(port_, "POST", "/echo", "", "ping"));
  NextAccess();
  EXPECT_EQ(log_->Count({"http.BodyDump"}), 0u);
}

TEST_F(HttpHostTest, OversizedBodyIsRefusedUnread) {
  StartServer(clog::Level::kInfo);
  {
    // Only the header is sent: the answer must come without the 5 MiB ever arriving.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\npartial"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->Header("connection"), "close");
    EXPECT_TRUE(c.ServerClosed());
    auto line = NextAccess();
    EXPECT_EQ(int64_t(line["status"]), 413);
    EXPECT_EQ(int64_t(line["bytes_in"]), 5242880);
  }
  {
    // A chunked body has no announced size: it is refused when it passes the limit.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(1 << 20, 'a');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 5; ++i) {
      if (!c.Send(size_line + chunk + "\r\n")) break;
    }
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_TRUE(c.ServerClosed());
    EXPECT_EQ(int64_t(NextAccess()["status"]), 413);
  }
  // Exactly the limit is accepted.
  std::string limit(4 << 20, 'b');
  auto res = Fetch(port_, "POST", "/echo", "", limit);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), limit.size());
}

TEST_F(HttpHostTest, MalformedRequestsGet400AndClose) {
  StartServer(clog::Level::kInfo);
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
      "GET /health HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET health HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    Client c(port_);
    ASSERT_TRUE(c.Send(raw));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(c.ServerClosed());
  }
  // The server still serves.
  auto res = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// What a client sends in a chunked body's trailer and around its end: each is answered, and
// nothing ends the process.
TEST_F(HttpHostTest, ChunkedTrailersAndTruncatedBodiesAreAnswered) {
  StartServer(clog::Level::kInfo);
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big(65534, 't');
  struct Case {
    std::string name;
    std::string raw;
    bool half_close;
    int status;
  };
  const Case cases[] = {
      // Trailer fields count against the header limit (a field this long once threw inside
      // the parser and ended the process).
      {"long trailer value", chunked + "0\r\nT: " + big + "\r\n\r\n", false, 431},
      {"long trailer name", chunked + "0\r\n" + big + ": v\r\n\r\n", false, 431},
      {"long trailer on GET",
       "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + big +
           "\r\n\r\n",
       false, 431},
      {"no last chunk, half-closed", chunked + "5\r\nhello\r\n", true, 400},
      {"garbage trailer, half-closed", chunked + "5;ext=1\r\nhello\r\n0;x=y\r\ngarbage", true, 400},
      {"garbage trailer", chunked + "5;ext=1\r\nhello\r\n0;x=y\r\n\x01garbage\r\n\r\n", false, 400},
      {"bad chunk extension", chunked + "5;\x01\r\nhello\r\n0\r\n\r\n", false, 400},
      {"trailer within the limit", chunked + "5\r\nhello\r\n0\r\nT: v\r\n\r\n", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.raw));
    if (c.half_close) client.HalfClose();
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.ServerClosed());
    }
  }
  EXPECT_EQ(Fetch(port_, "GET", "/health")->status, 200);
  EXPECT_EQ(server_->stats().faults, 0u);
}

TEST_F(HttpHostTest, HandlerThatThrowsIsAnswered500AndCounted) {
  StartServer(clog::Level::kInfo);
  auto res = Fetch(port_, "GET", "/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(server_->stats().faults, 1u);
  bool logged = false;
  for (const auto& line : log_->Lines()) {
    logged |= line.find("serve GET /throw error: handler bug") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Fetch(port_, "GET", "/health")->status, 200);
  // The metrics page counts the servers of the process together.
  auto page = Fetch(port_, "GET", "/metrics");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("\ntolldesk_http_faults_total (\\d+)\n")))
      << page->body;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_NE(page->body.find("# TYPE tolldesk_http_connections gauge"), std::string::npos);
}

TEST_F(HttpHostTest, ConnectionsPastTheLimitAreRefusedUntilOneCloses) {
  http::ServerOptions options;
  options.max_connections = 2;
  StartServer(clog::Level::kInfo, options);
  auto first = std::make_unique<Client>(port_);
  Client second(port_);
  ASSERT_TRUE(WaitFor([&] { return server_->stats().connections == 2; }));
  Client third(port_);
  ASSERT_TRUE(third.Send(RawRequest("GET", "/health")));
  auto refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("too many connections"), std::string::npos);
  EXPECT_TRUE(third.ServerClosed());
  EXPECT_EQ(server_->stats().refused_connections, 1u);
  // The open ones are served, and a closed one makes room.
  ASSERT_TRUE(second.Send(RawRequest("GET", "/health")));
  EXPECT_EQ(second.Read()->status, 200);
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return server_->stats().connections <= 1; }));
  EXPECT_EQ(Fetch(port_, "GET", "/health")->status, 200);
}

TEST_F(HttpHostTest, BodiesPastTheBudgetAreRefusedUntilOneIsDone) {
  http::ServerOptions options;
  options.max_body_bytes_held = 1 << 20;
  StartServer(clog::Level::kInfo, options);
  // Announces 800 KiB and sends it slowly: the budget is taken from the announcement on.
  Client holder(port_);
  ASSERT_TRUE(holder.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 819200\r\n\r\nab"));
  ASSERT_TRUE(WaitFor([&] { return server_->stats().body_bytes_held == 819200; }));
  {
    auto res = Fetch(port_, "POST", "/echo", "", std::string(300 << 10, 'b'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
  }
  {
    // A chunked body takes the budget chunk by chunk.
    Client c(port_);
    ASSERT_TRUE(
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "40000\r\n" +
               std::string(0x40000, 'c') + "\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
  }
  // Small bodies still fit; the finished body gives its share back.
  EXPECT_EQ(Fetch(port_, "POST", "/echo", "", "small")->status, 200);
  ASSERT_TRUE(holder.Send(std::string(819198, 'a')));
  auto done = holder.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(server_->stats().body_bytes_held, 0u);
  EXPECT_EQ(server_->stats().refused_bodies, 2u);
  EXPECT_EQ(Fetch(port_, "POST", "/echo", "", std::string(300 << 10, 'b'))->status, 200);
}

TEST_F(HttpHostTest, ClientThatKeepsSendingAfterA400IsCutOffAfterTheLinger) {
  StartServer(clog::Level::kInfo);  // read limit 60 s, linger 2 s
  Client c(port_);
  ASSERT_TRUE(c.Send("GARBAGE\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Within the linger the server still takes (and drops) what the client sends.
  ASSERT_TRUE(c.Send("more\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // After it the socket is closed: the first send draws a reset, the next one fails.
  (void)c.Send("late\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(c.Send("later\r\n"));
}

TEST_F(HttpHostTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer(clog::Level::kInfo);
  Client c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(RawRequest("POST", "/echo", "", "n" + std::to_string(i))));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "n" + std::to_string(i));
  }
  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(c.Send(RawRequest("POST", "/echo", "", "first") + RawRequest("GET", "/health")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->status, 200);
  // "Connection: close" is honoured.
  ASSERT_TRUE(c.Send(RawRequest("GET", "/health", "Connection: close\r\n")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.ServerClosed());
}

// A body that comes in pieces after its header, and an answer larger than the socket takes at
// once, to a client that reads it only later: both arrive whole, and the connection goes on.
TEST_F(HttpHostTest, LargeBodiesAndAnswersTravelWholeInPieces) {
  StartServer(clog::Level::kInfo);
  const std::string body = LargeText().substr(0, 3 << 20);
  Client c(port_);
  const std::string request = RawRequest("POST", "/echo", "", body);
  const size_t head = request.size() - body.size();
  ASSERT_TRUE(c.Send(request.substr(0, head + 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Send(request.substr(head + 100)));
  auto echo = c.Read();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->body == body) << "echo of " << echo->body.size() << " bytes differs";

  ASSERT_TRUE(c.Send(RawRequest("GET", "/large")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto large = c.Read();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_TRUE(large->body == LargeText()) << "answer of " << large->body.size() << " bytes differs";
  ASSERT_TRUE(c.Send(RawRequest("POST", "/echo", "", "after")));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "after");
}

// The status line and header lines of the next answer, up to the blank line.
std::vector<std::string> ReadHead(Client& c) {
  std::vector<std::string> head;
  while (auto line = c.ReadLine()) {
    if (*line == "\r") break;
    head.push_back(*line);
  }
  return head;
}

TEST_F(HttpHostTest, AnswerFramingFollowsTheRequestVersionAndMethod) {
  StartServer(clog::Level::kInfo);
  // HTTP/1.0 with keep-alive: said so in the answer, and the connection stays.
  Client old(port_);
  ASSERT_TRUE(
      old.Send("POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nhi\n"));
  auto head = ReadHead(old);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.front(), "HTTP/1.0 200 OK\r");
  EXPECT_NE(std::find(head.begin(), head.end(), "Content-Length: 3\r"), head.end());
  EXPECT_NE(std::find(head.begin(), head.end(), "Connection: keep-alive\r"), head.end());
  EXPECT_EQ(old.ReadLine(), "hi");
  ASSERT_TRUE(old.Send("GET /health HTTP/1.0\r\n\r\n"));
  head = ReadHead(old);
  ASSERT_FALSE(head.empty()) << "the keep-alive connection was not kept";
  EXPECT_EQ(head.front(), "HTTP/1.0 200 OK\r");
  EXPECT_EQ(
      std::count_if(head.begin(), head.end(), [](auto& l) { return l.starts_with("Connection"); }),
      0);
  EXPECT_TRUE(old.ServerClosed());  // 1.0 without keep-alive

  // HEAD (not routed here, so 405): the length of the body a GET would get, and no body; the
  // next answer follows at once.
  auto get = Fetch(port_, "PUT", "/xml");
  ASSERT_TRUE(get);
  Client c(port_);
  ASSERT_TRUE(c.Send(RawRequest("HEAD", "/xml") + RawRequest("GET", "/nope")));
  head = ReadHead(c);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.front(), "HTTP/1.1 405 Method Not Allowed\r");
  const std::string length = "Content-Length: " + std::to_string(get->body.size()) + "\r";
  EXPECT_NE(std::find(head.begin(), head.end(), length), head.end())
      << ::testing::PrintToString(head);
  head = ReadHead(c);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.front(), "HTTP/1.1 404 Not Found\r");
}

TEST_F(HttpHostTest, ReadTimeLimitClosesIdleAndStalledConnectionsOnly) {
  http::ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(300);
  StartServer(clog::Level::kInfo, options);

  // A client that keeps asking, more often than the limit, keeps its connection well past it.
  Client busy(port_);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(busy.Send(RawRequest("GET", "/health")));
    ASSERT_TRUE(busy.Read()) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // An idle keep-alive connection, and one stuck in the middle of a header, are closed.
  Client idle(port_, std::chrono::seconds(3));
  ASSERT_TRUE(idle.Send(RawRequest("GET", "/health")));
  ASSERT_TRUE(idle.Read());
  Client stalled(port_, std::chrono::seconds(3));
  ASSERT_TRUE(stalled.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(stalled.ServerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A handler that runs longer than the limit is not cut off.
  Client slow(port_);
  ASSERT_TRUE(slow.Send(RawRequest("GET", "/slow")));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  release_.Fire();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpHostTest, SlowHandlersDoNotBlockOtherConnections) {
  StartServer(clog::Level::kInfo);
  // More blocked handlers than there are I/O threads.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->Send(RawRequest("GET", "/slow")));
  }
  ASSERT_TRUE(WaitFor([&] { return slow_started_ == 4; }));
  auto health = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto echo = Fetch(port_, "POST", "/echo", "", "x");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "x");
  release_.Fire();
  for (auto& c : slow) {
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "slow");
  }
}

// Every request is served on its connection's I/O thread, whatever its body.
TEST_F(HttpHostTest, RequestsRunOnTheIoThread) {
  StartServer(clog::Level::kInfo);
  for (size_t body_bytes : {size_t{0}, size_t{64 << 10}, size_t{1 << 20}}) {
    SCOPED_TRACE(body_bytes);
    auto res = Fetch(port_, "POST", "/where", "", std::string(body_bytes, 'x'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.starts_with("http-io-")) << res->body;
  }
}

// A route that answers later holds no thread while it waits; its answer, access log line and
// log lines (in the order logged) come when it finishes, and stopping the server waits for it.
TEST_F(HttpHostTest, DeferredAnswerComesWhenTheHandlerFinishes) {
  StartServer(clog::Level::kInfo);
  Client waiting(port_);
  ASSERT_TRUE(waiting.Send(RawRequest("GET", "/later")));
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"later: handed on"}) == 1; }));
  auto echo = Fetch(port_, "POST", "/echo", "", "x");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "x");
  EXPECT_EQ(int64_t(NextAccess()["status"]), 200);

  ASSERT_TRUE(FinishLater());
  auto res = waiting.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "later");
  EXPECT_EQ(std::string_view(NextAccess()["uri"]), "/later");
  const std::vector<std::string> lines = log_->Lines();
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  ASSERT_NE(at("later: answered"), lines.end());
  EXPECT_LT(at("later: handed on"), at("later: answered"));

  Client last(port_);
  ASSERT_TRUE(last.Send(RawRequest("GET", "/later")));
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"later: handed on"}) == 2; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped.load()) << "Stop did not wait for the deferred answer";
  ASSERT_TRUE(FinishLater());
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

// Once the server stops, a client that kept its connection cannot start a request: it is
// answered 503 and closed without its handler running, so Stop's wait ends with the requests it
// found, whose answers still go out and close their connections.
TEST_F(HttpHostTest, StoppingServesNoRequestThatComesAfterIt) {
  StartServer(clog::Level::kInfo);
  Client waiting(port_);
  ASSERT_TRUE(waiting.Send(RawRequest("GET", "/later")));
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"later: handed on"}) == 1; }));
  Client kept(port_);
  ASSERT_TRUE(kept.Send(RawRequest("GET", "/health")));
  auto health = kept.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Joined also when an assertion below returns early.
  std::jthread stopper([&] { server_->Stop(); });
  // The listener closes once the stop has begun.
  ASSERT_TRUE(WaitFor([&] { return !Client(port_).connected(); }));
  ASSERT_TRUE(kept.Send(RawRequest("GET", "/later")));
  auto refused = kept.Read();
  ASSERT_TRUE(refused) << "the request after the stop got no answer";
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("the server is stopping"), std::string::npos) << refused->body;
  EXPECT_TRUE(kept.ServerClosed());
  EXPECT_EQ(log_->Count({"later: handed on"}), 1u) << "the request after the stop was served";

  ASSERT_TRUE(FinishLater());
  auto answer = waiting.Read();
  ASSERT_TRUE(answer) << "the request the stop found got no answer";
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->Header("connection"), "close");
  EXPECT_TRUE(waiting.ServerClosed());
  stopper.join();
}

// An answer that can no longer come closes the connection rather than leaving the
// client waiting, and does not hold up the server's stop.
TEST_F(HttpHostTest, LostDeferredAnswerClosesTheConnection) {
  StartServer(clog::Level::kInfo);
  Client client(port_);
  ASSERT_TRUE(client.Send(RawRequest("GET", "/lost")));
  EXPECT_TRUE(client.ServerClosed()) << "the client was left waiting";
  auto health = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  server_->Stop();
}

TEST_F(HttpHostTest, ClientResetCancelsTheRequestContext) {
  StartServer(clog::Level::kInfo);
  Client c(port_);
  ASSERT_TRUE(c.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(WaitFor([&] { return slow_started_ == 1; }));
  c.Reset();
  EXPECT_TRUE(request_cancelled_.WaitFor(base::Context::Background(), std::chrono::seconds(5)));
}

// Requests that wait hold no thread: however many wait, the others are answered at once.
TEST_F(HttpHostTest, ManyWaitingRequestsDoNotHoldUpOthers) {
  StartServer(clog::Level::kInfo);
  constexpr size_t kWaiting = 200;
  std::vector<std::unique_ptr<Client>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(waiting.back()->Send(RawRequest("GET", "/later")));
  }
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"later: handed on"}) == kWaiting; }));
  const auto start = std::chrono::steady_clock::now();
  auto health = Fetch(port_, "GET", "/health");
  auto echo = Fetch(port_, "POST", "/echo", "", "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(health && echo);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(echo->body, "x");
  for (size_t i = 0; i < kWaiting; ++i) ASSERT_TRUE(FinishLater());
  for (auto& c : waiting) {
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
  }
}

// A client that half-closes its side after sending its request still gets the answer.
TEST_F(HttpHostTest, HalfClosedClientGetsItsAnswer) {
  StartServer(clog::Level::kInfo);
  Client client(port_);
  ASSERT_TRUE(client.Send(RawRequest("GET", "/later")));
  ASSERT_TRUE(WaitFor([&] { return log_->Count({"later: handed on"}) == 1; }));
  client.HalfClose();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(FinishLater());
  auto res = client.Read();
  ASSERT_TRUE(res) << "the half-closed client got no answer";
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "later");
}

TEST_F(HttpHostTest, ListenerThatCannotBindLogsOneErrorAndServiceGoesOn) {
  StartServer(clog::Level::kInfo);
  CapturedLog log(clog::Level::kInfo);
  auto ctx = log.Context();
  auto second = HttpServer(ctx, {});
  app::Run(ctx, *second, port_);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("start http listener"), std::string::npos);
  EXPECT_NE(lines[1].find("\"error\""), std::string::npos);
  EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("service.run"), std::string::npos);
  // The first server still answers.
  EXPECT_TRUE(Fetch(port_, "GET", "/health"));
}

TEST_F(HttpHostTest, CancellingTheContextStopsTheServer) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = HttpServer(ctx, {});
  healthcheck::controller::New(*server, "", "v");
  ASSERT_FALSE(server->Start(0));
  uint16_t port = server->port();
  ASSERT_TRUE(Fetch(port, "GET", "/health"));
  cancel();
  server->Stop();  // joins; returns because the threads saw the cancellation
  EXPECT_FALSE(Fetch(port, "GET", "/health"));
}

// The HTTP threads of this process, by their names, once `want` of them are named (each
// names itself as it starts) or two seconds passed.
int HttpIoThreads(int want) {
  int n = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("http-io-")) ++n;
    }
    if (n == want) break;
  }
  return n;
}

TEST(HttpHostThreadsTest, TheServerRunsOneIoThreadPerCoreItMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  // Threads started from here on inherit a narrower mask: the first two cores allowed (one on
  // a machine with one).
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &two);
    ++taken;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  auto server = HttpServer(base::Context::Background(), {});
  const base::Error started = server->Start(0);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  ASSERT_FALSE(started) << started.text();
  EXPECT_EQ(HttpIoThreads(taken), taken);
  server->Stop();

  // With the whole mask: as many as the process may use.
  auto wide = HttpServer(base::Context::Background(), {});
  ASSERT_FALSE(wide->Start(0));
  EXPECT_EQ(HttpIoThreads(CPU_COUNT(&all)), CPU_COUNT(&all));
  wide->Stop();
}

}  // namespace
}  // namespace tolldesk::app
