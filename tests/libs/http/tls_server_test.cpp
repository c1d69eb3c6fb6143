// The HTTP server over TLS on real sockets, with certificates made for the test: what a client
// proves reaches the handlers, what a client fails is the client's failure, and the server's
// guarantees (time limits, the connection limit, half-closes, answers at Stop) hold over TLS.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/test_logger.h"
#include "base/async.h"
#include "base/context.h"
#include "http/server.h"
#include "support/process/server_process.h"
#include "support/tls/test_pki.h"
#include "support/tls/tls_client.h"
#include "support/wait.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using testsupport::CertFiles;
using testsupport::HttpRequest;
using testsupport::TestPki;
using testsupport::TlsClient;
using testsupport::TlsClientOptions;
using testsupport::WaitFor;

constexpr milliseconds kWait = std::chrono::seconds(5);

// "plain", or what the connection's TLS facts are, one per line.
std::string Describe(const Request& req) {
  if (!req.tls) return "plain";
  std::string out = req.tls->verified ? "verified\n" : "unverified\n";
  out += "subject=" + req.tls->subject + "\n";
  for (const auto& san : req.tls->sans) out += "san=" + san + "\n";
  return out;
}

std::string Slurp(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki.has_value()) << pki.error().text();
    pki_ = pki->release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static TlsOptions ServerTls(bool client_ca = true) {
    TlsOptions tls;
    tls.cert_file = pki_->server().cert;
    tls.key_file = pki_->server().key;
    if (client_ca) tls.client_ca_file = pki_->ca_cert();
    return tls;
  }
  static TlsClientOptions ClientWith(const CertFiles* cert = nullptr) {
    TlsClientOptions options;
    options.ca_file = pki_->ca_cert();
    if (cert) {
      options.cert_file = cert->cert;
      options.key_file = cert->key;
    }
    return options;
  }

  // A server with GET /who, answering Describe, and GET /hold, answering once the test calls
  // Release.
  base::Error StartServer(ServerOptions options) {
    server_ = std::make_unique<Server>(log_.Context(), std::move(options));
    server_->Handle("GET", "/who",
                    [this](Request& req, ResponseWriter& w) -> base::Async<base::Error> {
                      {
                        std::lock_guard lock(mu_);
                        peers_seen_.push_back(req.tls.get());
                      }
                      co_return w.Text(200, "text/plain", Describe(req));
                    });
    server_->Handle(
        "GET", "/hold", [this](Request& req, ResponseWriter& w) -> base::Async<base::Error> {
          auto cancelled = req.ctx.OnCancel([this] {
            std::lock_guard lock(mu_);
            ++cancelled_;
            cv_.notify_all();
          });
          auto released = base::AwaitCallback<bool>([this](std::function<void(bool)> done) {
            std::lock_guard lock(mu_);
            held_.push_back(std::move(done));
            cv_.notify_all();
          });
          co_await std::move(released);
          co_return w.Text(200, "text/plain", "released");
        });
    return server_->Start(0);
  }

  // Waits for `n` requests held by /hold and lets them answer.
  bool Release(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return held_.size() >= n; })) return false;
    auto held = std::move(held_);
    held_.clear();
    lock.unlock();
    for (auto& done : held) done(true);
    return true;
  }

  size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  // True once the contexts of `n` requests held by /hold were cancelled; false after `limit`.
  bool WaitCancelled(size_t n, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return cancelled_ >= n; });
  }

  base::Result<std::unique_ptr<TlsClient>> Connect(const TlsClientOptions& options) {
    return TlsClient::Connect(server_->port(), options);
  }

  static TestPki* pki_;
  tolldesk::testing::CapturedLog log_{clog::Level::kDebug};
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<const TlsPeer*> peers_seen_;       // guarded by mu_
  std::vector<std::function<void(bool)>> held_;  // guarded by mu_
  size_t cancelled_ = 0;                         // guarded by mu_
};

TestPki* TlsServerTest::pki_ = nullptr;

// Without TLS options the server speaks plain HTTP as before, and handlers see no TLS facts.
TEST_F(TlsServerTest, PlainServerServesPlainHttp) {
  ASSERT_FALSE(StartServer({}));
  const int fd = testsupport::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  const std::string request = HttpRequest("GET", "/who", "Connection: close\r\n");
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = Slurp(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nplain")) << answer;
}

// Requests on one kept-alive TLS connection are each answered, and share the facts the
// handshake established, worked out once for the connection. A client that speaks plain HTTP
// to the TLS port gets no HTTP answer: its failed handshake is counted, and is no fault.
TEST_F(TlsServerTest, ServesKeptAliveConnectionsAndRefusesPlainHttp) {
  ServerOptions options;
  options.tls = ServerTls();
  ASSERT_FALSE(StartServer(options));

  auto client = Connect(ClientWith(&pki_->client()));
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_EQ((*client)->version(), "TLSv1.3");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*client)->Send(HttpRequest("GET", "/who")));
    auto response = (*client)->Read();
    ASSERT_TRUE(response.has_value()) << "request " << i;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.starts_with("verified\n")) << response->body;
    EXPECT_EQ(response->headers.count("connection"), 0u);
  }
  // A handler that waits has the server read ahead on the session to see the client go; the
  // session goes on after it, also with a request that came along with the waiting one.
  ASSERT_TRUE((*client)->Send(HttpRequest("GET", "/hold") + HttpRequest("GET", "/who")));
  ASSERT_TRUE(Release(1));
  auto held = (*client)->Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body, "released");
  auto after = (*client)->Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->body.starts_with("verified\n")) << after->body;
  ASSERT_TRUE((*client)->Send(HttpRequest("GET", "/hold")));
  ASSERT_TRUE(Release(1));
  held = (*client)->Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body, "released");
  EXPECT_EQ(server_->stats().connections, 1u);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(peers_seen_.size(), 4u);
    EXPECT_EQ(peers_seen_[3], peers_seen_[0]);
    EXPECT_NE(peers_seen_[0], nullptr);
    EXPECT_EQ(peers_seen_[1], peers_seen_[0]);
    EXPECT_EQ(peers_seen_[2], peers_seen_[0]);
  }

  const int fd = testsupport::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  const std::string plain = HttpRequest("GET", "/who", "Connection: close\r\n");
  ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  const std::string answer = Slurp(fd);
  ::close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
  EXPECT_TRUE(WaitFor([&] { return server_->stats().failed_handshakes == 1; }, kWait));
  EXPECT_EQ(server_->stats().faults, 0u);
  EXPECT_EQ(log_.Count({"\"level\":\"error\""}), 0u);
  EXPECT_EQ(log_.Count({"TLS handshake with 127.0.0.1:", "\"level\":\"debug\""}), 1u);
}

// Only TLS 1.2 and 1.3 are spoken.
TEST_F(TlsServerTest, SpeaksTls12And13Only) {
  ServerOptions options;
  options.tls = ServerTls();
  ASSERT_FALSE(StartServer(options));
  struct Case {
    int version;
    const char* name;  // empty: refused
  };
  const Case cases[] = {
      {TLS1_VERSION, ""},
      {TLS1_1_VERSION, ""},
      {TLS1_2_VERSION, "TLSv1.2"},
      {TLS1_3_VERSION, "TLSv1.3"},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    TlsClientOptions client_options = ClientWith();
    client_options.min_version = c.version;
    client_options.max_version = c.version;
    auto client = Connect(client_options);
    if (std::string(c.name).empty()) {
      EXPECT_FALSE(client.has_value()) << "version " << c.version;
      ++refused;
      EXPECT_TRUE(WaitFor([&] { return server_->stats().failed_handshakes == refused; }, kWait));
      continue;
    }
    ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().text();
    EXPECT_EQ((*client)->version(), c.name);
    ASSERT_TRUE((*client)->Send(HttpRequest("GET", "/who")));
    auto response = (*client)->Read();
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(response->body, "unverified\nsubject=\n") << c.name;
  }
}

// What a client proved with its certificate reaches the handlers: a certificate from the
// trusted authority is verified, with its subject and names; a client without one is served
// unverified; one from another authority fails the handshake and reaches no handler. A server
// without client authorities asks for no certificate, so nothing is verified.
TEST_F(TlsServerTest, ClientCertificatesReachTheHandlers) {
  struct Case {
    const char* name;
    bool client_ca;
    const CertFiles* cert;
    bool served;
    std::string body;
  };
  const std::string verified =
      "verified\nsubject=CN=partner-1,O=Bank\nsan=partner-1.bank.test\nsan=ops@bank.test\n"
      "san=urn:partner:1\n";
  const Case cases[] = {
      {"trusted certificate", true, &pki_->client(), true, verified},
      {"no certificate", true, nullptr, true, "unverified\nsubject=\n"},
      {"certificate of another authority", true, &pki_->foreign_client(), false, ""},
      {"server without client authorities", false, &pki_->client(), true, "unverified\nsubject=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = ServerTls(c.client_ca);
    ASSERT_FALSE(StartServer(options));
    auto client = Connect(ClientWith(c.cert));
    // TLS 1.3 clients finish their side before the server has judged their certificate; the
    // server's refusal arrives as an alert on the first read.
    std::optional<testsupport::HttpResponse> response;
    if (client.has_value() && (*client)->Send(HttpRequest("GET", "/who"))) {
      response = (*client)->Read();
    }
    if (c.served) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.body);
      EXPECT_EQ(server_->stats().failed_handshakes, 0u);
    } else {
      EXPECT_FALSE(response.has_value());
      EXPECT_TRUE(WaitFor([&] { return server_->stats().failed_handshakes == 1; }, kWait));
      std::lock_guard lock(mu_);
      EXPECT_TRUE(peers_seen_.empty());
    }
    EXPECT_EQ(server_->stats().faults, 0u);
    server_.reset();
    std::lock_guard lock(mu_);
    peers_seen_.clear();
  }
}

// A resumed session keeps what the full handshake proved: the handlers still see the client's
// verified certificate.
TEST_F(TlsServerTest, ResumedSessionKeepsTheClientsCertificate) {
  ServerOptions options;
  options.tls = ServerTls();
  ASSERT_FALSE(StartServer(options));
  std::shared_ptr<SSL_SESSION> session;
  {
    auto first = Connect(ClientWith(&pki_->client()));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE((*first)->Send(HttpRequest("GET", "/who")));
    ASSERT_TRUE((*first)->Read().has_value());
    session = (*first)->session();
  }
  TlsClientOptions again = ClientWith(&pki_->client());
  again.session = session;
  auto second = Connect(again);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_TRUE((*second)->resumed());
  ASSERT_TRUE((*second)->Send(HttpRequest("GET", "/who")));
  auto response = (*second)->Read();
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->body.starts_with("verified\nsubject=CN=partner-1,O=Bank\n"))
      << response->body;
}

// Start refuses files that cannot serve, naming the file and never showing the key.
TEST_F(TlsServerTest, StartRefusesUnusableFiles) {
  const std::string dir = pki_->dir();
  auto other = pki_->Issue("other-server", "/CN=other", "DNS:other", "serverAuth");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  auto copy_key = [&](const std::string& name, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::filesystem::copy_file(pki_->server().key, path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    return path;
  };
  auto write_file = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  };
  const std::string encrypted = dir + "/encrypted.key";
  ASSERT_EQ(std::system(("openssl pkey -in " + pki_->server().key +
                         " -aes128 -passout pass:x -out " + encrypted + " 2>/dev/null")
                            .c_str()),
            0);
  ::chmod(encrypted.c_str(), 0600);
  const std::string missing = dir + "/missing.pem";
  const std::string garbage = write_file("garbage.pem", "not a certificate\n");

  struct Case {
    std::string cert, key, client_ca;
    std::string error;
  };
  const std::string cert = pki_->server().cert;
  const std::string key = pki_->server().key;
  const std::string open_key = copy_key("open.key", 0644);
  const Case cases[] = {
      {cert, open_key, "",
       "TLS key file \"" + open_key +
           "\" is readable by others (mode 0644): it must be readable by its owner alone"},
      {cert, copy_key("group.key", 0640), "", "is readable by others (mode 0640)"},
      {cert, copy_key("writable.key", 0602), "", "is writable by others (mode 0602)"},
      {cert, other->key, "",
       "TLS key file \"" + other->key + "\" does not match the certificate in \"" + cert + "\""},
      {cert, encrypted, "", "TLS key file \"" + encrypted + "\" holds an encrypted key"},
      {cert, garbage, "", "TLS key file \"" + garbage + "\" holds no usable private key"},
      {missing, key, "",
       "TLS certificate file \"" + missing + "\" cannot be read: no such file or directory"},
      {garbage, key, "", "TLS certificate file \"" + garbage + "\" holds no usable certificate"},
      {key, key, "", "TLS certificate file \"" + key + "\" holds no usable certificate"},
      {cert, key, garbage, "TLS client CA file \"" + garbage + "\" holds no usable certificate"},
      {cert, key, missing, "TLS client CA file \"" + missing + "\" cannot be read"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.tls = TlsOptions{c.cert, c.key, c.client_ca};
    base::Error err = StartServer(options);
    ASSERT_TRUE(err) << c.error;
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("PRIVATE KEY"), std::string::npos) << err.text();
    EXPECT_EQ(server_->port(), 0) << "listened despite " << err.text();
  }
  // The same files, once fit, serve.
  ServerOptions options;
  options.tls = TlsOptions{cert, key, pki_->ca_cert()};
  EXPECT_FALSE(StartServer(options));
}

// A client that connects and never completes its handshake is closed after read_timeout; while
// it handshakes it holds a place among max_connections.
TEST_F(TlsServerTest, HandshakeIsBoundedAndCounted) {
  ServerOptions options;
  options.tls = ServerTls();
  options.read_timeout = milliseconds(300);
  options.max_connections = 1;
  ASSERT_FALSE(StartServer(options));

  const int silent = testsupport::ConnectLoopback(server_->port());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(WaitFor([&] { return server_->stats().connections == 1; }, kWait));
  // Its place is taken: the next client is answered 503.
  auto refused = Connect(ClientWith());
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  ASSERT_TRUE((*refused)->Send(HttpRequest("GET", "/who")));
  auto response = (*refused)->Read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 503);
  refused->reset();

  const auto start = std::chrono::steady_clock::now();
  char byte;
  struct timeval tv {
    .tv_sec = 5, .tv_usec = 0
  };
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(::read(silent, &byte, 1), 0);  // closed by the server, not by the time-out here
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(WaitFor([&] { return server_->stats().connections == 0; }, kWait));
  EXPECT_EQ(server_->stats().failed_handshakes, 1u);
  EXPECT_EQ(server_->stats().faults, 0u);
  EXPECT_EQ(log_.Count({"TLS handshake with", "timed out"}), 1u);

  // The place is free again.
  auto served = Connect(ClientWith());
  ASSERT_TRUE(served.has_value()) << served.error().text();
  ASSERT_TRUE((*served)->Send(HttpRequest("GET", "/who")));
  response = (*served)->Read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
}

// A client that ends its sending side after its request still gets the answer, whether it
// sent its close_notify first or only ended the TCP side.
TEST_F(TlsServerTest, HalfClosedClientGetsItsAnswer) {
  ServerOptions options;
  options.tls = ServerTls();
  ASSERT_FALSE(StartServer(options));
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "TCP end only");
    auto client = Connect(ClientWith());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->Send(HttpRequest("GET", "/hold")));
    ASSERT_TRUE(WaitFor([&] { return HeldCount() == 1; }, kWait));
    (*client)->HalfClose(close_notify);
    // A server that took the end for the client's going away would cancel the request now.
    EXPECT_FALSE(WaitCancelled(1, milliseconds(200)));
    ASSERT_TRUE(Release(1));
    auto response = (*client)->Read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "released");
    // The server saw the end before it answered.
    EXPECT_EQ(response->headers["connection"], "close");
    EXPECT_TRUE((*client)->ClosedCleanly());
  }
}

// An answer that closes its connection (the client asked, or the server stops) ends the
// session with the server's close_notify, so the client can tell the end from a cut.
TEST_F(TlsServerTest, ClosingAnswersEndWithCloseNotify) {
  ServerOptions options;
  options.tls = ServerTls();
  ASSERT_FALSE(StartServer(options));

  auto asked = Connect(ClientWith());
  ASSERT_TRUE(asked.has_value()) << asked.error().text();
  ASSERT_TRUE((*asked)->Send(HttpRequest("GET", "/who", "Connection: close\r\n")));
  auto response = (*asked)->Read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->headers["connection"], "close");
  EXPECT_TRUE((*asked)->ClosedCleanly());

  auto in_flight = Connect(ClientWith());
  ASSERT_TRUE(in_flight.has_value()) << in_flight.error().text();
  ASSERT_TRUE((*in_flight)->Send(HttpRequest("GET", "/hold")));
  ASSERT_TRUE(WaitFor([&] { return HeldCount() == 1; }, kWait));
  std::thread stopper([&] { server_->Stop(); });
  // Stop cancels the requests it waits for once it has begun.
  EXPECT_TRUE(WaitCancelled(1, kWait));
  ASSERT_TRUE(Release(1));
  response = (*in_flight)->Read();
  stopper.join();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "released");
  EXPECT_EQ(response->headers["connection"], "close");
}

}  // namespace
}  // namespace http
