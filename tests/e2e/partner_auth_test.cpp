// Partners that prove who they are, against the built binary: TLS on the partner port, one
// partner known by its client certificate and one by its HTTP Basic password, as a partner's
// integration and an attacker meet them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <absl/strings/escaping.h>
#include <fmt/format.h>

#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "support/tls/test_pki.h"
#include "support/tls/tls_client.h"

namespace tolldesk::e2e {
namespace {

// sha512crypt of "pa55", as `openssl passwd -6` makes it.
constexpr const char* kPasswordHash =
    "$6$e2esalt$6FtrkLsPNXgra0EUjSsk99dJ."
    "nhL8XlJRrfzOhcWYK8HSgbHSiJjb29Pmwj9lH3EItPWdkw2PKwaZY5fr5dr5/";

// Takes the stack's ordinary configuration and swaps the text from "partners:" up to "features:"
// for two partners with credentials and a TLS section. Both keys have to occur in that text, in
// this order, and whatever stands between them is lost. The replacement ends with a newline so
// that "features:" still starts its own line.
std::string Config(const Stack& stack, const testsupport::TestPki& pki) {
  std::string config = stack.ServiceConfig(std::string("storage://") + kParkingKey);
  const std::string partners =
      fmt::format(R"(partners:
  - id: {}
    credentials:
      client_subjects: ["CN=partner-1,O=Bank"]
  - id: partner-2
    credentials:
      basic_user: bank-2
      basic_password_hash: "{}"
http:
  tls:
    cert_file: {}
    key_file: {}
    client_ca_file: {}
)",
                  kPartnerID, kPasswordHash, pki.server().cert, pki.server().key, pki.ca_cert());
  const size_t begin = config.find("partners:");
  const size_t end = config.find("features:");
  return config.replace(begin, end - begin, partners);
}

// Builds a check without an Authorization header, so the client certificate is the one thing that
// can identify the sender.
std::string CheckFor(const std::string& partner) {
  return testsupport::HttpRequest("POST", "/ParkingCheck", "Content-Type: application/xml\r\n",
                                  ParkingCheckXml(partner, kCard));
}

// Both fields can stay empty: the handshake looked successful to the client, yet no answer could
// be read.
struct Exchange {
  std::string handshake_error;  // empty when the handshake succeeded
  std::optional<testsupport::HttpResponse> response;
};

// Connects anew for each request, so credentials shown on one connection cannot carry over to the
// next case.
Exchange Send(uint16_t port, const testsupport::TlsClientOptions& options,
              const std::string& request) {
  Exchange out;
  auto client = testsupport::TlsClient::Connect(port, options);
  if (!client) {
    out.handshake_error = client.error().text();
    return out;
  }
  if ((*client)->Send(request)) out.response = (*client)->Read();
  return out;
}

// One gateway serves the whole test, and the counters checked near the end add up over all
// requests before them. Adding, removing or repeating a refused request therefore changes the
// expected numbers.
TEST(PartnerAuthTest, OverTlsEachPartnerIsServedOnlyWithItsCredentials) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  auto pki = testsupport::TestPki::Make();
  ASSERT_TRUE(pki) << pki.error().text();
  const std::string config = stack.WriteFile("tls.yml", Config(stack, **pki));

  uint16_t port = testing::FreePort();
  Process gateway(stack.Args("file://" + config, port));
  // Waits for the log line instead of polling /health, as the shared helper does: that poll speaks
  // plain HTTP, which this port does not answer, and would also raise the count of failed
  // handshakes.
  ASSERT_TRUE(gateway.WaitForOutput("register service complete", std::chrono::seconds(30)))
      << gateway.output();

  // All three clients trust the same authority for the server's certificate, so they differ just
  // in what they present themselves. The foreign client's refusal thus comes from the gateway's
  // side.
  testsupport::TlsClientOptions anonymous;
  anonymous.ca_file = (*pki)->ca_cert();
  testsupport::TlsClientOptions with_cert = anonymous;
  with_cert.cert_file = (*pki)->client().cert;
  with_cert.key_file = (*pki)->client().key;
  testsupport::TlsClientOptions foreign = anonymous;
  foreign.cert_file = (*pki)->foreign_client().cert;
  foreign.key_file = (*pki)->foreign_client().key;

  // Until the mirror is loaded a check answers "client not found"; wait for the session.
  std::optional<testsupport::HttpResponse> served;
  // Retries with valid credentials, so however many rounds it takes, the authentication failure
  // counters stay untouched. If the session does not show up within ten seconds, the last answer
  // is kept and fails the checks below.
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    served = Send(port, with_cert, CheckFor(kPartnerID)).response;
    if (served && served->body.find(R"(ResultCode="1")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(served) << gateway.output();
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_NE(served->body.find(R"(ResultCode="1")"), std::string::npos) << served->body;

  // Basic credentials are the user and password joined by a colon and encoded in Base64. The
  // trailing line break ends the header so that it can be appended to the others.
  const std::string basic_right =
      "Authorization: Basic " + absl::Base64Escape("bank-2:pa55") + "\r\n";
  const std::string basic_wrong =
      "Authorization: Basic " + absl::Base64Escape("bank-2:guess") + "\r\n";
  auto check_with = [](const std::string& partner, const std::string& headers) {
    return testsupport::HttpRequest("POST", "/ParkingCheck",
                                    "Content-Type: application/xml\r\n" + headers,
                                    ParkingCheckXml(partner, kCard));
  };
  // The order matters for the passwords: the right one is sent twice, to cover a repeated login,
  // and the wrong one follows, to show that an earlier success does not let it through.
  struct Case {
    std::string name;
    testsupport::TlsClientOptions options;
    std::string request;
    int status;  // 0: refused by the handshake, without an answer
  } cases[] = {
      {"no certificate", anonymous, CheckFor(kPartnerID), 403},
      {"another authority's certificate", foreign, CheckFor(kPartnerID), 0},
      // The certificate is partner-1's, not partner-2's.
      {"a certificate for another partner", with_cert, CheckFor("partner-2"), 403},
      {"the right password", anonymous, check_with("partner-2", basic_right), 200},
      {"the password remembered", anonymous, check_with("partner-2", basic_right), 200},
      {"a wrong password", anonymous, check_with("partner-2", basic_wrong), 403},
      {"no password", anonymous, CheckFor("partner-2"), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Send(port, c.options, c.request);
    // This branch accepts either a reported handshake error or a missing answer, and skips the
    // checks that need a response.
    if (c.status == 0) {
      // Under TLS 1.3 the client learns of the refusal with its first read.
      EXPECT_TRUE(!e.handshake_error.empty() || !e.response);
      continue;
    }
    ASSERT_TRUE(e.handshake_error.empty()) << e.handshake_error;
    ASSERT_TRUE(e.response);
    EXPECT_EQ(e.response->status, c.status) << e.response->body;
    // A refusal is still a partner document with ResultCode 0, so the body is checked as well as
    // the HTTP status.
    if (c.status == 403) {
      EXPECT_NE(e.response->body.find(R"(ResultCode="0")"), std::string::npos);
      EXPECT_NE(e.response->body.find("is not authenticated</ErrorInfo>"), std::string::npos)
          << e.response->body;
    }
  }

  // Plain HTTP gets no answer from the TLS port.
  EXPECT_FALSE(testing::Fetch(port, "GET", "/health"));

  // Metrics are readable without a certificate or password. The first partner has one failure,
  // from the case without a certificate; the foreign certificate is turned away in the handshake
  // and does not count here.
  auto metrics = Send(port, anonymous, testsupport::HttpRequest("GET", "/metrics")).response;
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find(fmt::format(
                "tolldesk_partner_auth_failures_total{{partner=\"{}\"}} 1", kPartnerID)),
            std::string::npos)
      << metrics->body;
  // The three failures are the other partner's certificate, the wrong password and the missing
  // one.
  EXPECT_NE(metrics->body.find("tolldesk_partner_auth_failures_total{partner=\"partner-2\"} 3"),
            std::string::npos);
  // The other authority's certificate, and the plain request.
  EXPECT_NE(metrics->body.find("tolldesk_http_tls_handshakes_failed_total 2"), std::string::npos);

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  // Taken after the process has exited, so that lines written during shutdown are searched too.
  const std::string output = gateway.output();
  EXPECT_EQ(output.find("pa55"), std::string::npos);
  EXPECT_EQ(output.find("guess"), std::string::npos);
  EXPECT_EQ(output.find("6FtrkLsPNXgra0EUjSsk99dJ"), std::string::npos);
  // Shows that the configuration really was logged with the hash masked; without it, the absence
  // checks above would also pass on a log that never printed the setting.
  EXPECT_NE(output.find("basic_password_hash: xxxxx"), std::string::npos);
}

}  // namespace
}  // namespace tolldesk::e2e
