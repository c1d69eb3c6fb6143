#include "services/publicator/usecase/usecase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/publicator/repository/repository.h"
#include "support/async/run.h"
#include "support/disk/small_disk.h"
#include "test_logger.h"

namespace tolldesk::publicator::usecase {
namespace {

using namespace std::chrono_literals;
using domain::publicator::Data;
using domain::session::Addition;
using domain::session::Payment;
using testing::SmallDisk;

Payment Pay(const std::string& uin) {
  Payment p;
  p.uin = uin;
  p.amount = 100;
  return p;
}

Addition Add(const std::string& uin) {
  Addition a;
  a.uin = uin;
  a.amount = 30;
  return a;
}

// Wakes waiters whenever something observable changes; every wait has a deadline.
class Events {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    ++version_;
    cv_.notify_all();
  }
  // `ready` is checked without the lock (it may call into the code under test) and again after
  // every change notified since its last check.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
      const uint64_t seen = version_;
      lock.unlock();
      if (ready()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t version_ = 0;
};

// Counts passes: the worker asks for the offline flag once at the start of each pass.
class FakeSession final : public domain::session::Usecase {
 public:
  explicit FakeSession(Events& events) : events_(events) {}
  base::Result<domain::session::Session> GetByClient(const base::Context&,
                                                     domain::client::ClientID) override {
    return base::Fail(base::Error::New("not used"));
  }
  bool IsOfflineMode() override {
    size_t pass = 0;
    {
      std::lock_guard lock(mu_);
      pass_starts_.push_back(std::chrono::steady_clock::now());
      pass = pass_starts_.size();
    }
    events_.Notify();
    // Held here, the worker cannot move on while a test looks at what the earlier passes did.
    events_.WaitUntil([&] { return pass <= allowed_passes_.load(); });
    return offline_.load();
  }
  // Passes after the first `n` wait at their start until more are allowed.
  void AllowPasses(size_t n) {
    allowed_passes_ = n;
    events_.Notify();
  }
  size_t passes_started() {
    std::lock_guard lock(mu_);
    return pass_starts_.size();
  }
  std::vector<std::chrono::steady_clock::time_point> pass_starts() {
    std::lock_guard lock(mu_);
    return pass_starts_;
  }
  std::atomic<bool> offline_{false};

 private:
  std::atomic<size_t> allowed_passes_{SIZE_MAX};
  Events& events_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> pass_starts_;  // guarded by mu_
};

// Records every call as "payments S1 P1,P2" / "additions S1 A1"; refusals and hooks per session.
class FakeStand final : public domain::stand::Usecase {
 public:
  explicit FakeStand(Events& events) : events_(events) {}

  // Answered at once, on the worker's own thread (a call held by DuringCall holds that thread).
  base::Async<base::Result<base::Time>> AddPayments(const base::Context& ctx,
                                                    std::string_view session_id,
                                                    const std::vector<Payment>& payments) override {
    std::string uins;
    for (const Payment& p : payments) uins += (uins.empty() ? "" : ",") + p.uin;
    base::Error err =
        Call(ctx, "payments " + std::string(session_id) + " " + uins, session_id, refuse_payments_);
    if (err) co_return base::Fail(err);
    co_return base::Time::Date(2024, 3, 1, 10, 0, 0, 700000000, 3 * 3600);
  }
  base::Async<base::Error> AddAdditions(const base::Context& ctx, std::string_view session_id,
                                        const std::vector<Addition>& additions) override {
    std::string uins;
    for (const Addition& a : additions) uins += (uins.empty() ? "" : ",") + a.uin;
    co_return Call(ctx, "additions " + std::string(session_id) + " " + uins, session_id,
                   refuse_additions_);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void RefusePayments(const std::string& session, int times) {
    std::lock_guard lock(mu_);
    refuse_payments_[session] = times;
  }
  void RefuseAdditions(const std::string& session, int times) {
    std::lock_guard lock(mu_);
    refuse_additions_[session] = times;
  }
  // Runs once, inside the next call for `session`, before it answers.
  void DuringCall(const std::string& session, std::function<void(const base::Context&)> hook) {
    std::lock_guard lock(mu_);
    hooks_[session] = std::move(hook);
  }

 private:
  base::Error Call(const base::Context& ctx, std::string call, std::string_view session,
                   std::map<std::string, int>& refusals) {
    std::function<void(const base::Context&)> hook;
    bool refuse = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      if (auto it = hooks_.find(std::string(session)); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
      if (auto it = refusals.find(std::string(session)); it != refusals.end() && it->second > 0) {
        --it->second;
        refuse = true;
      }
    }
    events_.Notify();
    if (hook) {
      hook(ctx);
      events_.Notify();
    }
    return refuse ? base::Error::New("stand refused") : base::Error();
  }

  Events& events_;
  std::mutex mu_;
  std::vector<std::string> calls_;                                          // guarded by mu_
  std::map<std::string, int> refuse_payments_;                              // guarded by mu_
  std::map<std::string, int> refuse_additions_;                             // guarded by mu_
  std::map<std::string, std::function<void(const base::Context&)>> hooks_;  // guarded by mu_
};

class PublicatorUsecaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-uc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(dir_);
    ASSERT_TRUE(db) << db.error().text();
    auto repo = repository::New(log_.Context(), *db);
    ASSERT_TRUE(repo) << repo.error().text();
    outbox_ = *repo;
  }
  void TearDown() override {
    session_->AllowPasses(SIZE_MAX);
    usecase_.reset();
    outbox_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(base::Duration interval) {
    usecase_ = New(log_.Context(), outbox_, session_, stand_, interval);
  }

  // True once the pass that is running now (or the next one) has finished.
  bool WaitForPasses(size_t finished) {
    return events_.WaitUntil([&] { return session_->passes_started() >= finished + 1; });
  }

  std::vector<Data> Outbox() {
    base::Result<std::vector<Data>> records = outbox_->Get();
    EXPECT_TRUE(records) << records.error().text();
    return records ? *records : std::vector<Data>{};
  }

  void MustPublish(const std::string& id, std::vector<Payment> payments,
                   std::vector<Addition> additions = {}) {
    ASSERT_FALSE(RunAwait(
        usecase_->Publish(log_.Context(), Data{id, std::move(payments), std::move(additions)})));
  }

  testing::CapturedLog log_{clog::Level::kTrace};
  Events events_;
  std::string dir_;
  std::shared_ptr<repository::Repository> outbox_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>(events_);
  std::shared_ptr<FakeStand> stand_ = std::make_shared<FakeStand>(events_);
  std::shared_ptr<Usecase> usecase_;
};

TEST_F(PublicatorUsecaseTest, RefusedRecordStaysWhileTheOthersAreDeliveredInTheSamePass) {
  Start(1h);  // records first, then the worker's schedule
  MustPublish("C", {Pay("c1")});
  MustPublish("A", {Pay("a1")});
  MustPublish("B", {Pay("b1")}, {Add("b2")});
  EXPECT_EQ(log_.Count({R"("func":"publicator.usecase.Publish")", R"("level":"info")",
                        R"(session \"A\" data was saved for publishing)"}),
            1u);
  stand_->RefusePayments("B", 1);
  usecase_.reset();
  session_->AllowPasses(1);
  Start(40ms);

  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_EQ(stand_->calls(),
            (std::vector<std::string>{"payments A a1", "payments B b1", "payments C c1"}));
  EXPECT_EQ(Outbox(), (std::vector<Data>{Data{"B", {Pay("b1")}, {Add("b2")}}}));
  EXPECT_EQ(
      log_.Count({R"("func":"publicator.usecase.publishProcessor")", R"("level":"error")",
                  R"(session \"B\" publishing error: update payments error: add session \"B\" )"
                  R"(payments error: stand refused")"}),
      1u);

  session_->AllowPasses(2);
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(stand_->calls(),
            (std::vector<std::string>{"payments A a1", "payments B b1", "payments C c1",
                                      "payments B b1", "additions B b2"}));
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(log_.Count({R"("func":"publicator.usecase.updatePayments")", R"("level":"info")",
                        R"(session \"A\" payments were added, anticipated session time )"
                        R"(\"2024-03-01T10:00:00+03:00\")"}),
            1u);
  EXPECT_EQ(log_.Count({R"("func":"publicator.usecase.updateAdditions")",
                        R"(session \"B\" additions weren added")"}),
            1u);
  EXPECT_EQ(log_.Count({R"("func":"publicator.usecase.publish")", R"("session":"A")",
                        R"("level":"trace")", R"(publishing sesion \"A\" data: {\"ID\":\"A\",)"}),
            1u);
  EXPECT_EQ(log_.Count({R"("level":"trace")", R"(session \"B\" data was published")"}), 1u);
}

TEST_F(PublicatorUsecaseTest, PaymentsAreResentUntilTheAdditionsSucceed) {
  Start(1h);
  MustPublish("S", {Pay("p1"), Pay("p2")}, {Add("a1")});
  stand_->RefuseAdditions("S", 2);
  usecase_.reset();
  Start(30ms);

  ASSERT_TRUE(events_.WaitUntil([&] { return Outbox().empty(); }));
  ASSERT_TRUE(WaitForPasses(session_->passes_started()));  // one more pass: nothing left to send
  EXPECT_EQ(stand_->calls(),
            (std::vector<std::string>{"payments S p1,p2", "additions S a1", "payments S p1,p2",
                                      "additions S a1", "payments S p1,p2", "additions S a1"}));
  EXPECT_EQ(
      log_.Count({R"(session \"S\" publishing error: update additions error: add session \"S\" )"
                  R"(additions error: stand refused")"}),
      2u);
}

// A record too large for one call to the stand service (its limit is 4 MiB) goes in parts, in
// order; a part the stand service took is not sent again when a later one is refused.
TEST_F(PublicatorUsecaseTest, RecordOverTheCallLimitIsDeliveredInParts) {
  std::vector<Payment> payments;
  size_t bytes = 0;
  for (int i = 0; bytes < kMaxCallBytes + kMaxCallBytes / 2; ++i) {
    Payment p = Pay("p" + std::to_string(i));
    p.external_uin = p.rrn = p.auth_code = p.card = std::string(250, 'x');
    bytes += 1000;
    payments.push_back(std::move(p));
  }
  Start(1h);
  MustPublish("S", payments, {Add("a1")});
  stand_->RefuseAdditions("S", 1);
  usecase_.reset();
  Start(30ms);

  // Megabytes of records encoded and decoded on every pass: slow under the sanitizers.
  ASSERT_TRUE(events_.WaitUntil([&] { return Outbox().empty(); }, 30s));
  const std::vector<std::string> calls = stand_->calls();
  // The first part, all payments that fit; the rest with the additions (refused once); then
  // only the rest again.
  ASSERT_EQ(calls.size(), 5u);
  std::string first = calls[0].substr(std::string("payments S ").size());
  std::string second = calls[1].substr(std::string("payments S ").size());
  const size_t in_first = static_cast<size_t>(std::count(first.begin(), first.end(), ',') + 1);
  EXPECT_GT(in_first, 1u);
  EXPECT_LT(in_first, payments.size());
  EXPECT_EQ(std::count(second.begin(), second.end(), ',') + 1,
            static_cast<std::ptrdiff_t>(payments.size() - in_first));
  EXPECT_TRUE(second.starts_with(payments[in_first].uin + ","));
  EXPECT_EQ(calls[2], "additions S a1");
  EXPECT_EQ(calls[3], calls[1]);
  EXPECT_EQ(calls[4], "additions S a1");
  // Each payment counted once as delivered, those of the first part too.
  const domain::publicator::DeliveryStats stats = usecase_->delivery_stats();
  EXPECT_EQ(stats.payments_delivered, payments.size());
  EXPECT_EQ(stats.sessions_delivered, 1u);
}

TEST_F(PublicatorUsecaseTest, NothingIsSentWhileOfflineThenEverythingInKeyOrder) {
  session_->offline_ = true;
  Start(30ms);
  MustPublish("S3", {Pay("3")});
  MustPublish("S1", {Pay("1")});
  MustPublish("S2", {}, {Add("2")});

  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_TRUE(stand_->calls().empty());
  EXPECT_GE(log_.Count({R"("func":"publicator.usecase.worker")", R"("level":"error")",
                        R"("msg":"publishing error: offline mode")"}),
            2u);

  session_->offline_ = false;
  ASSERT_TRUE(events_.WaitUntil([&] { return Outbox().empty(); }));
  EXPECT_EQ(stand_->calls(),
            (std::vector<std::string>{"payments S1 1", "additions S2 2", "payments S3 3"}));
}

// A partner's report for a session whose earlier report is being delivered right now must reach
// the stand service too.
TEST_F(PublicatorUsecaseTest, ReportSavedDuringAPassIsDeliveredByTheNext) {
  Start(1h);
  MustPublish("S", {Pay("p1")});
  stand_->DuringCall("S", [&](const base::Context&) {
    EXPECT_FALSE(RunAwait(outbox_->Save(Data{"S", {Pay("p2")}, {Add("a2")}})));
  });
  usecase_.reset();
  session_->AllowPasses(1);
  Start(40ms);

  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_EQ(Outbox(), (std::vector<Data>{Data{"S", {Pay("p2")}, {Add("a2")}}}));
  session_->AllowPasses(SIZE_MAX);
  ASSERT_TRUE(events_.WaitUntil([&] { return Outbox().empty(); }));
  EXPECT_EQ(stand_->calls(),
            (std::vector<std::string>{"payments S p1", "payments S p2", "additions S a2"}));
}

TEST_F(PublicatorUsecaseTest, GetPaymentsGivesTheWaitingPaymentsOfOneSession) {
  Start(1h);
  MustPublish("S1", {Pay("p1")});
  MustPublish("S10", {Pay("x")});
  MustPublish("S1", {Pay("p2")}, {Add("a")});
  base::Result<std::vector<Payment>> payments = usecase_->GetPayments("S1");
  ASSERT_TRUE(payments);
  EXPECT_EQ(*payments, (std::vector<Payment>{Pay("p1"), Pay("p2")}));
  payments = usecase_->GetPayments("S");
  ASSERT_TRUE(payments);
  EXPECT_TRUE(payments->empty());
}

TEST_F(PublicatorUsecaseTest, PublishReturnsTheOutboxErrorUnchanged) {
  Start(1h);
  base::Error err = RunAwait(usecase_->Publish(log_.Context(), Data{"", {Pay("p")}, {}}));
  EXPECT_EQ(err.text(), "session ID is empty");
  EXPECT_EQ(log_.Count({R"("func":"publicator.usecase.Publish")", R"("level":"error")",
                        R"(save session \"\" data for publishing error: session ID is empty")"}),
            1u);
  EXPECT_TRUE(stand_->calls().empty());
}

// A zero interval stands for the default of ten seconds, not for passes without a pause.
TEST_F(PublicatorUsecaseTest, ZeroIntervalRunsTheFirstPassTenSecondsAfterStart) {
  const auto start = std::chrono::steady_clock::now();
  Start(0s);
  ASSERT_TRUE(events_.WaitUntil([&] { return session_->passes_started() >= 1; }, 15s));
  const auto first = session_->pass_starts()[0] - start;
  EXPECT_GE(first, 10s);
  EXPECT_LT(first, 12s);
}

TEST_F(PublicatorUsecaseTest, FirstPassComesOneIntervalAfterStartAndMissedTicksDoNotPileUp) {
  constexpr auto kInterval = 60ms;
  ASSERT_FALSE(RunAwait(outbox_->Save(Data{"S", {Pay("p")}, {}})));
  // The first pass is held in the stand call for many intervals.
  std::atomic<bool> release{false};
  Events& events = events_;
  stand_->DuringCall(
      "S", [&](const base::Context&) { events.WaitUntil([&] { return release.load(); }); });
  const auto start = std::chrono::steady_clock::now();
  Start(kInterval);
  ASSERT_TRUE(events_.WaitUntil([&] { return session_->passes_started() >= 1; }));
  EXPECT_GE(session_->pass_starts()[0] - start, kInterval);
  ASSERT_TRUE(events_.WaitUntil([&] { return !stand_->calls().empty(); }));
  ASSERT_FALSE(events_.WaitUntil([&] { return session_->passes_started() > 1; }, 8 * kInterval));
  const auto released = std::chrono::steady_clock::now();
  release = true;
  events_.Notify();

  // One pass may follow at once, the next falls on the ticker's rhythm, and the one after that
  // comes a whole interval later: the ticks missed meanwhile are not made up for.
  ASSERT_TRUE(events_.WaitUntil([&] { return session_->passes_started() >= 4; }));
  EXPECT_GE(session_->pass_starts()[3] - released, kInterval);
}

// While the outbox refuses writes (its disk is full), passes deliver nothing: what they
// delivered could not be removed. The first pass after writes are taken again delivers it all.
TEST_F(PublicatorUsecaseTest, NothingIsDeliveredWhileTheOutboxRefusesWrites) {
  std::string why;
  const std::unique_ptr<SmallDisk> disk = SmallDisk::Mount(dir_ + "/disk", 1 << 20, &why);
  if (!disk) GTEST_SKIP() << why;
  base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(dir_ + "/disk");
  ASSERT_TRUE(db) << db.error().text();
  auto repo = repository::New(log_.Context(), *std::move(db));
  ASSERT_TRUE(repo) << repo.error().text();
  outbox_ = *repo;
  Start(1h);
  MustPublish("A", {Pay("a1")});
  MustPublish("B", {}, {Add("b1")});
  usecase_.reset();

  ASSERT_TRUE(disk->Fill());
  ASSERT_TRUE(RunAwait(outbox_->Save(Data{"C", std::vector<Payment>(3000, Pay("c")), {}})));
  ASSERT_TRUE(outbox_->WriteRefusal());
  // The outbox tries to write again a second after the failure; these passes come before.
  session_->AllowPasses(3);
  Start(20ms);
  ASSERT_TRUE(WaitForPasses(3));
  ASSERT_TRUE(outbox_->WriteRefusal()) << "the outbox took writes again before the passes ran";
  EXPECT_TRUE(stand_->calls().empty());
  const std::initializer_list<std::string_view> warning = {
      R"("func":"publicator.usecase.publishProcessor")", R"("level":"warning")",
      R"("msg":"no publishing while the outbox refuses writes: outbox file refuses writes after a failed commit: )"};
  EXPECT_EQ(log_.Count(warning), 1u);
  EXPECT_EQ(log_.Count({"publishing error"}), 0u);

  disk->Free();
  session_->AllowPasses(SIZE_MAX);
  ASSERT_TRUE(events_.WaitUntil([&] { return Outbox().empty(); }, 10s));
  EXPECT_EQ(stand_->calls(), (std::vector<std::string>{"payments A a1", "additions B b1"}));
  EXPECT_EQ(log_.Count(warning), 1u);
  usecase_.reset();
  outbox_.reset();
}

}  // namespace
}  // namespace tolldesk::publicator::usecase
