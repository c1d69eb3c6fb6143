#include "lokihook/push_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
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

// Collects the failure reports of a client.
class Reports {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

ClientConfig ConfigFor(const std::string& url, base::Duration wait, int size, Reports* reports) {
  ClientConfig c;
  c.push_url = url;
  c.labels = R"({app="tolldesk",hostname="h1"})";
  c.batch_wait = wait;
  c.batch_size = size;
  if (reports != nullptr) c.report_error = reports->Sink();
  return c;
}

TEST(PushBodyTest, HasTheStreamFormWithUtcFractionalTimes) {
  auto t1 = base::Time::Date(2024, 3, 1, 10, 20, 30, 123456789, 3 * 3600).ToSystem();
  auto t2 = base::Time::Date(2024, 3, 1, 10, 20, 31, 500000000, 0).ToSystem();
  std::string body = BuildPushBody(R"({source="localhost"})",
                                   {{t1, "Info: a <b> & \"c\" | "}, {t2, "Debug: x\ny"}});
  EXPECT_EQ(
      body,
      R"({"streams":[{"labels":"{source=\"localhost\"}","entries":[)"
      R"({"ts":"2024-03-01T07:20:30.123456789Z","line":"Info: a \u003cb\u003e \u0026 \"c\" | "},)"
      R"({"ts":"2024-03-01T10:20:31.5Z","line":"Debug: x\ny"}]}]})");
  EXPECT_EQ(BuildPushBody("{}", {}), R"({"streams":[{"labels":"{}","entries":[]}]})");
}

TEST(PushClientTest, PostsJsonWithPrefixesAndRecentTimes) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  auto before = base::Time::Now();
  auto client = PushClient::New(ConfigFor(loki.url(), 0s, 4, nullptr));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  (*client)->Errorf("{} | {}", "e", "");
  (*client)->Warnf("w");
  (*client)->Infof("i");
  (*client)->Debugf("d {}", 1);
  ASSERT_TRUE(loki.WaitFor([](const auto& r) {
    auto lines = AllLines(r);
    return lines && lines->size() >= 4;
  }));
  auto requests = loki.requests();
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/loki/api/v1/push");
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.headers.at("host"), "127.0.0.1:" + std::to_string(loki.port()));
  auto body = ParsePushBody(first.body);
  ASSERT_TRUE(body.has_value()) << first.body;
  EXPECT_EQ(body->labels, R"({app="tolldesk",hostname="h1"})");
  auto ts = base::Time::ParseRFC3339(body->entries.front().first);
  ASSERT_TRUE(ts.has_value()) << body->entries.front().first;
  EXPECT_FALSE(ts->Before(before));
  EXPECT_FALSE(ts->After(base::Time::Now()));
  EXPECT_THAT(*AllLines(requests), ElementsAre("Error: e | ", "Warn: w", "Info: i", "Debug: d 1"));
}

TEST(PushClientTest, SendsAFullBatchAtOnceAndKeepsTheRestForTheWait) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  {
    auto client = PushClient::New(ConfigFor(loki.url(), 1h, 3, nullptr));
    ASSERT_TRUE(client.has_value());
    for (int i = 0; i < 7; ++i) (*client)->Infof("{}", i);
    ASSERT_TRUE(loki.WaitForRequests(2));
  }  // the seventh line waits for a timer that never expires, and is lost with the client
  auto requests = loki.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(ParsePushBody(requests[0].body)->entries, ::testing::SizeIs(3));
  EXPECT_THAT(*AllLines(requests),
              ElementsAre("Info: 0", "Info: 1", "Info: 2", "Info: 3", "Info: 4", "Info: 5"));
}

TEST(PushClientTest, SendsAPartialBatchWhenTheWaitRunsOut) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  const auto wait = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto client = PushClient::New(ConfigFor(loki.url(), wait, 100, nullptr));
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 3; ++i) (*client)->Warnf("{}", i);
  ASSERT_TRUE(loki.WaitForRequests(1));
  auto requests = loki.requests();
  EXPECT_GE(requests[0].received - start, wait);
  EXPECT_THAT(*AllLines(requests), ElementsAre("Warn: 0", "Warn: 1", "Warn: 2"));

  // The timer runs again after the send: a later line goes in a batch of its own.
  (*client)->Warnf("late");
  ASSERT_TRUE(loki.WaitForRequests(2));
  requests = loki.requests();
  EXPECT_THAT(*AllLines({requests[1]}), ElementsAre("Warn: late"));
}

TEST(PushClientTest, ZeroWaitSendsEachLineOfAQuietServiceAtOnce) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  auto client = PushClient::New(ConfigFor(loki.url(), 0s, 10000, nullptr));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("one");
  ASSERT_TRUE(loki.WaitForRequests(1));
  (*client)->Infof("two");
  ASSERT_TRUE(loki.WaitForRequests(2));
  auto requests = loki.requests();
  EXPECT_THAT(*AllLines({requests[0]}), ElementsAre("Info: one"));
  EXPECT_THAT(*AllLines({requests[1]}), ElementsAre("Info: two"));
}

TEST(PushClientTest, LinesBelowTheSendLevelAreNotSent) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  auto config = ConfigFor(loki.url(), 0s, 1, nullptr);
  config.send_level = PushLevel::kWarn;
  auto client = PushClient::New(std::move(config));
  ASSERT_TRUE(client.has_value());
  (*client)->Debugf("d");
  (*client)->Infof("i");
  (*client)->Errorf("e");
  ASSERT_TRUE(loki.WaitForRequests(1));
  EXPECT_THAT(*AllLines(loki.requests()), ElementsAre("Error: e"));
}

TEST(PushClientTest, ReportsAFailedStatusWithTheBodyOnOneLineAndDoesNotRetry) {
  FakeLoki loki(500, false, 0, "boom\nat ingester\n");
  ASSERT_TRUE(loki.ok());
  Reports reports;
  {
    auto client = PushClient::New(ConfigFor(loki.url(), 0s, 1, &reports));
    ASSERT_TRUE(client.has_value());
    (*client)->Infof("x");
    ASSERT_TRUE(reports.WaitFor(1));
    EXPECT_EQ((*client)->send_errors(), 1u);
    EXPECT_EQ((*client)->dropped(), 0u);
  }
  EXPECT_EQ(loki.requests().size(), 1u);
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_EQ(reports.lines()[0],
            "loki push error: server returned HTTP status 500 Status: boom at ingester");
}

TEST(PushClientTest, ReportsTransportErrorsAndGoesOn) {
  Reports reports;
  auto client = PushClient::New(
      ConfigFor("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/push", 0s, 1, &reports));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("a");
  ASSERT_TRUE(reports.WaitFor(1));
  (*client)->Infof("b");
  ASSERT_TRUE(reports.WaitFor(2));
  EXPECT_EQ((*client)->send_errors(), 2u);
  for (const auto& line : reports.lines()) {
    EXPECT_THAT(line, HasSubstr("loki push error: connect 127.0.0.1:"));
    EXPECT_THAT(line, HasSubstr("refused"));
  }
}

TEST(PushClientTest, ASilentServerTimesOut) {
  FakeLoki loki(204, /*silent=*/true);
  ASSERT_TRUE(loki.ok());
  Reports reports;
  auto config = ConfigFor(loki.url(), 0s, 1, &reports);
  config.request_timeout = 200ms;
  auto client = PushClient::New(std::move(config));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("a");
  ASSERT_TRUE(reports.WaitFor(1));
  EXPECT_THAT(reports.lines()[0], HasSubstr("read reply 127.0.0.1:"));
  EXPECT_THAT(reports.lines()[0], HasSubstr("timed out"));
  (*client)->Infof("b");  // the task goes on with the next batch
  ASSERT_TRUE(loki.WaitForRequests(2));
}

// What the child of the hanging look-up case found; 0 when the look-up was cut at the connect
// time-out and reported.
enum HangingLookupVerdict {
  kLookupCut = 0,
  kNoNamespace = 2,  // no mount namespace or name server of its own could be set up
  kNoReport = 3,
  kReportTooLate = 4,
  kReportWithoutTheHost = 5,
  kNoClient = 6,
};

// Runs in a child process: puts a name server that takes queries and never answers in place of
// the system's (in a mount namespace of its own, so nothing outside the child sees it), and
// pushes a line to a host only that server could name.
int LookUpThroughAHangingNameServer() {
  if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.77", &addr.sin_addr);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return kNoNamespace;
  }
  char conf[] = "/tmp/hanging-resolv-XXXXXX";
  const int fd = ::mkstemp(conf);
  if (fd < 0) return kNoNamespace;
  const std::string text = "nameserver 127.0.0.77\noptions timeout:30 attempts:2\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const bool mounted = written && ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  if (!mounted) return kNoNamespace;

  Reports reports;
  auto config = ConfigFor("http://loki.hanging.test:3100/push", 0s, 1, &reports);
  config.connect_timeout = 1s;
  auto client = PushClient::New(std::move(config));
  if (!client) return kNoClient;
  const auto start = std::chrono::steady_clock::now();
  (*client)->Infof("a");
  // Unbounded, the look-up would take a minute (two tries of 30 s).
  if (!reports.WaitFor(1, 10s)) return kNoReport;
  if (std::chrono::steady_clock::now() - start > 3s) return kReportTooLate;
  if (reports.lines()[0].find("loki.hanging.test") == std::string::npos) {
    return kReportWithoutTheHost;
  }
  return kLookupCut;
}

// A name look-up that never returns is bounded by the connect time-out: the batch is reported
// as failed and the task goes on, instead of the sender hanging for as long as the resolver.
TEST(PushClientTest, AHangingNameLookupIsCutAtTheConnectTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "a name server of its own needs root (CI runs as root)";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(LookUpThroughAHangingNameServer());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kLookupCut)
      << "verdict " << WEXITSTATUS(status) << " (see HangingLookupVerdict)";
}

TEST(PushClientTest, AFullQueueDropsAndCountsLinesAndDestructionInterruptsASend) {
  FakeLoki loki(204, /*silent=*/true);
  ASSERT_TRUE(loki.ok());
  Reports reports;
  auto config = ConfigFor(loki.url(), 0s, 1, &reports);
  config.request_timeout = 1h;
  auto client = PushClient::New(std::move(config));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("stuck");
  ASSERT_TRUE(loki.WaitForRequests(1));  // the task now waits for a reply that never comes

  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < PushClient::kQueueCapacity + 1000; ++i) (*client)->Infof("{}", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ((*client)->dropped(), 1000u);

  start = std::chrono::steady_clock::now();
  client->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The interrupted send is no failure to report; the drops are.
  EXPECT_THAT(reports.lines(), ElementsAre("loki push: 1000 lines dropped, the queue was full"));
}

TEST(PushClientTest, ReportsDropsAfterTheNextSend) {
  FakeLoki loki(204, /*silent=*/true);
  ASSERT_TRUE(loki.ok());
  Reports reports;
  auto config = ConfigFor(loki.url(), 0s, 1, &reports);
  config.request_timeout = 500ms;
  auto client = PushClient::New(std::move(config));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("stuck");
  ASSERT_TRUE(loki.WaitForRequests(1));
  for (size_t i = 0; i < PushClient::kQueueCapacity + 7; ++i) (*client)->Infof("{}", i);
  ASSERT_TRUE(reports.WaitFor(2));
  EXPECT_THAT(reports.lines()[0], HasSubstr("timed out"));
  EXPECT_EQ(reports.lines()[1], "loki push: 7 lines dropped, the queue was full");
}

// The user and password of the URL go as basic authentication, never in the request line.
TEST(PushClientTest, SendsTheUrlsCredentialsAsBasicAuthentication) {
  FakeLoki loki;
  ASSERT_TRUE(loki.ok());
  std::string url = loki.url();
  url.insert(url.find("//") + 2, "tenant-7:p%40ss@");
  auto client = PushClient::New(ConfigFor(url, 0s, 1, nullptr));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("x");
  ASSERT_TRUE(loki.WaitForRequests(1));
  const FakeLoki::Request request = loki.requests()[0];
  // base64("tenant-7:p@ss")
  EXPECT_EQ(request.headers.at("authorization"), "Basic dGVuYW50LTc6cEBzcw==");
  EXPECT_EQ(request.target, "/loki/api/v1/push");
}

// A TLS server's certificate for 127.0.0.1, made for the test with the openssl tool.
struct TestCertificate {
  TestCertificate() {
    char tmpl[] = "/tmp/tolldesk-loki-tls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  std::string dir, cert, key;
  bool made = false;
};

// https: the batch goes over TLS to a server whose certificate checks out; one that does not
// (a certificate no trusted authority signed) gets nothing and is reported.
TEST(PushClientTest, HttpsChecksTheServersCertificate) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  FakeLoki loki(certificate.cert, certificate.key);
  ASSERT_TRUE(loki.ok());
  ASSERT_TRUE(loki.url().starts_with("https://"));

  Reports refused;
  {
    auto client = PushClient::New(ConfigFor(loki.url(), 0s, 1, &refused));
    ASSERT_TRUE(client.has_value());
    (*client)->Infof("not trusted");
    ASSERT_TRUE(refused.WaitFor(1));
  }
  EXPECT_THAT(refused.lines()[0], HasSubstr("loki push error: tls handshake 127.0.0.1:"));

  auto config = ConfigFor(loki.url(), 0s, 1, nullptr);
  config.ca_file = certificate.cert;
  auto client = PushClient::New(std::move(config));
  ASSERT_TRUE(client.has_value());
  (*client)->Infof("over tls");
  ASSERT_TRUE(loki.WaitForRequests(1));
  EXPECT_THAT(*AllLines(loki.requests()), ElementsAre("Info: over tls"));
}

TEST(PushClientTest, RejectsUrlsItCannotPushTo) {
  for (const char* url : {"ftp://h/x", "http:///path", "http://h/%zz", ""}) {
    auto client = PushClient::New(ConfigFor(url, 0s, 1, nullptr));
    EXPECT_FALSE(client.has_value()) << url;
  }
}

}  // namespace
}  // namespace lokihook
