// tolldesk-partner as a partner's developer runs it: against the built gateway (a priced check,
// a refused one, a payment report and a small load), and against stand-ins for a gateway that
// answers malformed or not at all, which the tool must not pass as success.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "test_http.h"
#include "tools/run_tool.h"

namespace tolldesk::e2e {
namespace {

using testing::RunTool;
using testing::ToolRun;

// The value printed for `name` in the tool's verdict ("  Cost         300"), or "(none)".
std::string Fact(const std::string& out, const std::string& name) {
  const std::string line = LineWith(out, "  " + name + " ");
  if (line.empty()) return "(none)";
  const size_t value = line.find_first_not_of(' ', line.find(name) + name.size());
  return value == std::string::npos ? "" : line.substr(value);
}

TEST(PartnerToolTest, ChecksPaysAndLoadsTheGatewayAsAPartner) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  const uint16_t port = testing::FreePort();
  Process gateway(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(gateway, port)) << gateway.output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // The session's price, with the request and the answer shown.
  ToolRun check = RunTool(TOLLDESK_PARTNER_BINARY, {"-url", url, "-card", kCard, "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("> POST " + url + "/ParkingCheck"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("<CardId>0042</CardId>"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("< 200 ("), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("ParkingCheck: success"), std::string::npos) << check.out;
  EXPECT_EQ(Fact(check.out, "SessionId"), kSessionID);
  EXPECT_EQ(Fact(check.out, "Cost"), std::to_string(kCost));
  EXPECT_EQ(Fact(check.out, "TotalCharge"), std::to_string(kCost - kPaidBefore));

  // A card no client has: a well-formed refusal, with the gateway's reason.
  ToolRun unknown =
      RunTool(TOLLDESK_PARTNER_BINARY, {"check", "-url", url, "-card", "9999", "-quiet"});
  EXPECT_EQ(unknown.status, 1) << unknown.out << unknown.err;
  EXPECT_NE(unknown.out.find("ParkingCheck: refused: client not found"), std::string::npos)
      << unknown.out;
  EXPECT_EQ(unknown.out.find("> POST"), std::string::npos) << "-quiet shows only the verdict";

  // A full payment: the session counts as paid up for the configured grace time from now.
  ToolRun pay = RunTool(TOLLDESK_PARTNER_BINARY,
                        {"pay", "-url", url, "-card", kCard, "-payment", "200:Parking_PayCard:full",
                         "-addition", "30:4:lost card", "-uin", "e2e-tool"});
  EXPECT_EQ(pay.status, 0) << pay.out << pay.err;
  EXPECT_NE(pay.out.find("<Uin>e2e-tool-1-p1</Uin>"), std::string::npos) << pay.out;
  EXPECT_NE(pay.out.find("ParkInfoPay: success"), std::string::npos) << pay.out;
  base::Result<base::Time> paid_up = base::Time::ParseRFC3339(Fact(pay.out, "AnticipatedStopTime"));
  ASSERT_TRUE(paid_up) << pay.out;
  EXPECT_TRUE(paid_up->After(base::Time::Now())) << pay.out;

  // A small load over several connections: every answer judged, percentiles and progress.
  ToolRun load = RunTool(TOLLDESK_PARTNER_BINARY, {"check", "-url", url, "-card", kCard, "-repeat",
                                                   "40", "-concurrency", "4", "-quiet"});
  EXPECT_EQ(load.status, 0) << load.out << load.err;
  EXPECT_NE(load.out.find("ParkingCheck x 40 over 4 connections"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("  success    40\n"), std::string::npos) << load.out;
  for (const char* part : {"latency of 40 answers: p50 ", " p90 ", " p99 ", " max "}) {
    EXPECT_NE(load.out.find(part), std::string::npos) << part << "\n" << load.out;
  }
  EXPECT_NE(load.err.find("tolldesk-partner: 40/40 done: 40 success"), std::string::npos)
      << load.err;
}

// A stand-in gateway on a loopback port: it reads each request and answers with `response` (a
// whole HTTP response), or, when `response` is empty, keeps the connection and never answers.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    // Wakes the accept; the connections kept unanswered are closed with it.
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    for (int fd : held_) close(fd);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ReadRequest(fd);
      if (response_.empty()) {
        held_.push_back(fd);
        continue;
      }
      (void)!write(fd, response_.data(), response_.size());
      close(fd);
    }
  }
  // Up to the end of the body the Content-Length announces.
  static void ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  const std::string response_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // serving thread only, until it is joined
  std::thread thread_;     // last: starts once the members above exist
};

std::string HttpResponse(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(PartnerToolTest, MalformedOrMissingAnswersAreNoSuccess) {
  // A success as far as ResultCode goes, but with a price no partner's reader takes.
  CannedServer malformed(
      HttpResponse("application/xml",
                   R"(<?xml version="1.0" encoding="UTF-8"?>)"
                   R"(<Response Operation="ParkingCheckResponse" RecordVersion="1" ResultCode="1">)"
                   "<PartnerId>partner-1</PartnerId><CardId>0042</CardId><Cost>3OO</"
                   "Cost><AmountSum>0</AmountSum><TotalCharge>300</TotalCharge>"
                   "<RequestTime>2024-05-01T10:00:00+03:00</RequestTime></Response>"));
  ASSERT_NE(malformed.port(), 0);
  ToolRun run = RunTool(
      TOLLDESK_PARTNER_BINARY,
      {"check", "-url", "http://127.0.0.1:" + std::to_string(malformed.port()), "-card", kCard});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("ParkingCheck: malformed answer"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"(element "Cost": "3OO" is not an unsigned 32-bit number)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"(element "AnswerTime" is missing)"), std::string::npos) << run.out;

  // Under load the same answers are counted as malformed, with their reasons.
  ToolRun load = RunTool(TOLLDESK_PARTNER_BINARY,
                         {"check", "-url", "http://127.0.0.1:" + std::to_string(malformed.port()),
                          "-card", kCard, "-repeat", "6", "-concurrency", "2", "-quiet"});
  EXPECT_EQ(load.status, 3) << load.out << load.err;
  EXPECT_NE(load.out.find("  malformed  6\n"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find(R"(6  malformed: element "AnswerTime" is missing)"), std::string::npos)
      << load.out;

  // A gateway that takes the request and never answers: the tool gives up after its time-out.
  CannedServer silent("");
  ASSERT_NE(silent.port(), 0);
  ToolRun none = RunTool(TOLLDESK_PARTNER_BINARY,
                         {"check", "-url", "http://127.0.0.1:" + std::to_string(silent.port()),
                          "-card", kCard, "-timeout", "300ms"});
  EXPECT_EQ(none.status, 3) << none.out << none.err;
  EXPECT_NE(none.out.find("no answer within 300ms"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace tolldesk::e2e
