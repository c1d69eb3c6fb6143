// The gateway stopped by SIGTERM while partners report payments: every payment it kept (in the
// outbox file or delivered to the stand service) was answered to its partner with ResultCode 1,
// every payment it answered so was kept, its service record leaves discovery at once, and the
// stop logs no error of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "database/reader.h"
#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "storage/storage.h"
#include "support/load_threads.h"
#include "test_http.h"

namespace tolldesk::e2e {
namespace {

// The UINs of this test's payments in the values of the outbox file in `dir`.
base::Result<std::set<std::string>> PaymentsInOutbox(const std::string& dir) {
  auto reader = database::Reader::Open(dir);
  if (!reader) return base::Fail(reader.error());
  auto bucket = (*reader)->OpenBucket("unpublished_data");
  if (!bucket) return base::Fail(bucket.error());
  std::set<std::string> uins;
  const std::string mark = R"("uin":")";
  base::Error err = (*reader)->View([&](const database::ReadTxn& txn) {
    return txn.ForEach(*bucket, [&](std::string_view, std::string_view value) {
      for (size_t at = value.find(mark); at != std::string_view::npos;
           at = value.find(mark, at + 1)) {
        const size_t begin = at + mark.size();
        const size_t end = value.find('"', begin);
        std::string uin(value.substr(begin, end - begin));
        if (uin.starts_with("P-stop-")) uins.insert(std::move(uin));
      }
    });
  });
  if (err) return base::Fail(err);
  return uins;
}

// The lines of `output` from `from` on that the gateway logged at error level (in JSON from the
// configured logger, or in text from the default one), but for the queue client's connection
// handlers, which report the connection they see closing.
std::vector<std::string> ErrorLines(const std::string& output, size_t from) {
  std::vector<std::string> lines;
  for (size_t begin = from; begin < output.size();) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + begin, end - begin);
    const bool error = line.find("\"level\":\"error\"") != std::string_view::npos ||
                       line.find("\x1b[31mERRO") != std::string_view::npos;
    if (error && line.find("natshelper.") == std::string_view::npos) lines.emplace_back(line);
    begin = end + 1;
  }
  return lines;
}

TEST(StopTest, EveryKeptPaymentIsAnsweredAndTheRecordLeavesAtOnce) {
  auto started = Stack::Start();
  ASSERT_TRUE(started) << started.error().text();
  Stack& stack = **started;
  uint16_t port = testing::FreePort();
  Process p(stack.Args(std::string("storage://") + kConfigKey, port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  const std::string record_key = std::string("/services/runtime/") + kServiceID;
  ASSERT_TRUE(stack.Get(record_key)) << "the gateway's record is not in the store";

  // Partners pay on connections they keep (half the threads) and on a new connection for each
  // report, as fast as they are answered, until the process is gone.
  std::mutex mu;
  std::condition_variable answered;
  std::set<std::string> paid;  // answered with ResultCode 1
  size_t refused = 0;          // answered otherwise
  size_t cut = 0;              // sent, and no answer came
  size_t paid_after_signal = 0;
  std::optional<Clock::time_point> signalled;  // guarded by mu
  testsupport::LoadThreads partners;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    partners.Start([&, t] {
      const bool keep = t % 2 == 0;
      std::unique_ptr<testing::Client> conn;
      for (int n = 0; partners.running(); ++n) {
        const std::string uin = fmt::format("P-stop-{}-{}", t, n);
        if (!conn || !conn->connected() || !keep) {
          conn = std::make_unique<testing::Client>(port, std::chrono::seconds(10));
        }
        // Not listening any more: the stop has closed the listener.
        if (!conn->connected()) break;
        std::optional<testing::Response> answer;
        if (conn->Send(testing::RawRequest("POST", "/ParkInfoPay",
                                           "Content-Type: application/xml\r\n",
                                           ParkInfoPayXml(kPartnerID, kCard, uin, 1)))) {
          answer = conn->Read();
        }
        std::lock_guard lock(mu);
        if (!answer) {
          ++cut;
          conn.reset();
        } else if (answer->status == 200 &&
                   answer->body.find(R"(ResultCode="1")") != std::string::npos) {
          paid.insert(uin);
          if (signalled) ++paid_after_signal;
          answered.notify_all();
        } else {
          ++refused;
        }
        if (answer && answer->Header("connection") == "close") conn.reset();
      }
    });
  }

  // Some load first; then the stop, while the partners go on.
  size_t paid_before = 0;
  const size_t stop_at = [&] {
    std::unique_lock lock(mu);
    answered.wait_for(lock, std::chrono::seconds(10), [&] { return paid.size() >= 200; });
    paid_before = paid.size();
    signalled = Clock::now();
    return p.size();
  }();
  ASSERT_GE(paid_before, 200u) << p.output();
  p.Signal(SIGTERM);

  // The record goes with the stop, not with its 30 s lease.
  std::optional<Clock::duration> record_gone;
  for (auto until = *signalled + std::chrono::seconds(3); Clock::now() < until;) {
    base::Result<std::string> record = stack.Get(record_key);
    if (!record && base::Is(record.error(), storage::ErrDataNotFound)) {
      record_gone = Clock::now() - *signalled;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0);
  partners.Stop();
  const std::string out = p.output();
  EXPECT_NE(out.find("service closed", stop_at), std::string::npos);

  EXPECT_TRUE(record_gone) << "the record was still there 3 s after the signal";
  if (record_gone) {
    EXPECT_LT(*record_gone, std::chrono::seconds(1));
  }
  EXPECT_EQ(out.find("service lease revoke error"), std::string::npos)
      << LineWith(out, "service lease revoke error");
  const std::vector<std::string> errors = ErrorLines(out, stop_at);
  EXPECT_TRUE(errors.empty()) << errors.size() << " error lines at the stop, first:\n"
                              << errors.front();

  // What the gateway kept: still waiting in the outbox, or delivered before the stop.
  base::Result<std::set<std::string>> kept = PaymentsInOutbox(stack.dir());
  ASSERT_TRUE(kept) << kept.error().text();
  for (const std::string& uin : DeliveredPayments(stack.stand())) {
    if (uin.starts_with("P-stop-")) kept->insert(uin);
  }
  std::vector<std::string> unanswered, lost;
  std::set_difference(kept->begin(), kept->end(), paid.begin(), paid.end(),
                      std::back_inserter(unanswered));
  std::set_difference(paid.begin(), paid.end(), kept->begin(), kept->end(),
                      std::back_inserter(lost));
  std::cout << "  " << paid.size() << " payments answered (" << paid_after_signal
            << " after the signal), " << refused << " refused, " << cut << " without answer, "
            << kept->size() << " kept\n";
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " payments kept without an answer, first "
                                  << unanswered.front();
  EXPECT_TRUE(lost.empty()) << lost.size() << " payments answered and not kept, first "
                            << lost.front();
  // The stop came while partners were being answered.
  EXPECT_GT(paid_after_signal, 0u);
}

}  // namespace
}  // namespace tolldesk::e2e
