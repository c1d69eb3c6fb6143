/*
 * Runs the api use case against the real session, client and billing use cases, with fakes only at
 * the edges: an in-memory cache, a billing repository with a set cost, and an outbox that records
 * what it is handed. The fixture wires these together and seeds one client with one session; a
 * test then changes the fakes, calls CheckSession or ChangeSession and compares the result, the
 * recorded calls and the exact log lines. The fakes are shared by pointer with the use case, so
 * values set after it is built still take effect. Cached keys, requests and log lines pile up
 * within a test, which is why some tests note a starting position or use a log of their own.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "clog/clog.h"
#include "clog/logger.h"
#include "services/api/usecase/usecase.h"
#include "services/billing/usecase/usecase.h"
#include "services/client/fake_cacher.h"
#include "services/client/repository/repository.h"
#include "services/client/usecase/usecase.h"
#include "services/session/repository/repository.h"
#include "services/session/usecase/usecase.h"
#include "storage/errors.h"
#include "support/async/run.h"

namespace tolldesk::api::usecase {
namespace {

using domain::publicator::Data;
using domain::session::Payment;

// Log lines as "level|func|message".
class Lines {
 public:
  // The sink captures this, so the object must outlive whatever still logs through a context taken
  // from it. The mutex member also rules out copying, which would leave the sink pointing at the
  // old object.
  Lines()
      : logger_(std::make_shared<clog::Logger>(
            clog::Level::kTrace, std::make_unique<LineFormat>(),
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              // Drops the newline that LineFormat puts at the end, so "trace|f|m\n" is kept as
              // "trace|f|m" and tests can compare without it.
              lines_.emplace_back(line.substr(0, line.size() - 1));
            },
            false)) {}
  // The entry starts with an empty field map, so a "func" seen in a line was added by the code
  // under test. Each call makes a new entry over the same logger, and all of them end up in the
  // same list.
  base::Context Context() const {
    return clog::WithEntry(
        base::Context::Background(),
        clog::LogEntry(logger_, std::make_shared<const std::map<std::string, clog::FieldValue>>()));
  }
  // Returns a copy made under the lock, so the caller's list does not change if another thread
  // logs meanwhile.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Keeps just the level, func and message, with nothing that varies from run to run, so whole
  // lines can be compared for equality. A line without a func field comes out as "level||message".
  struct LineFormat final : clog::Formatter {
    std::string Format(const clog::Line& line) const override {
      auto func = line.fields->find("func");
      return std::string(clog::LevelName(line.level)) + "|" +
             (func == line.fields->end() ? "" : clog::FieldText(func->second)) + "|" +
             std::string(line.message) + "\n";
    }
  };
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared after mu_ and lines_, so it is built last and released first; the sink uses both of
  // them.
  std::shared_ptr<clog::Logger> logger_;
};

// Stands in for the cost source beneath the real billing use case, so the charge arithmetic in
// these tests is the real one.
class FakeBilling final : public domain::billing::Repository {
 public:
  base::Async<base::Result<int64_t>> GetCost(const base::Context&,
                                             const domain::session::Session& s) override {
    // Counted before the error check, so a failing request counts too; zero calls means that
    // billing was not asked at all.
    ++calls;
    seen = s;
    if (error) co_return base::Fail(error);
    co_return cost;
  }
  // The expected amounts rest on this default: with the seeded payment of 100 and addition of 50,
  // the charge is 1000 - 100 + 50 = 950.
  int64_t cost = 1000;
  base::Error error;
  int calls = 0;
  // The session of the latest request, which lets a test see what payments the charge was based
  // on.
  domain::session::Session seen;
};

// Plays the outbox in both directions: waiting is what GetPayments hands out, and published
// collects what Publish accepts. The two are not linked, so a published change does not turn up
// among the waiting payments.
class FakePublicator final : public domain::publicator::Usecase {
 public:
  base::Result<std::vector<Payment>> GetPayments(std::string_view session_id) override {
    // Recorded before the error check, so an empty list proves that the outbox was not consulted,
    // not even with a failure.
    asked.emplace_back(session_id);
    if (get_error) return base::Fail(get_error);
    // An unknown session gets an empty list rather than an error, as the map's operator[] creates
    // the entry.
    return waiting[std::string(session_id)];
  }
  base::Async<base::Error> Publish(const base::Context&, const Data& data) override {
    // A refused change is not recorded, so published holds accepted changes only.
    if (publish_error) co_return publish_error;
    published.push_back(data);
    co_return base::Error{};
  }
  std::map<std::string, std::vector<Payment>> waiting;
  base::Error get_error;
  base::Error publish_error;
  std::vector<std::string> asked;
  std::vector<Data> published;
};

Payment Paid(std::string uin, uint32_t amount, bool full = false) {
  Payment p;
  p.uin = std::move(uin);
  p.amount = amount;
  p.full = full;
  return p;
}

// The values expected in the func field, as the middle part of each log line.
constexpr const char* kCheck = "api.usecase.CheckSession";
constexpr const char* kChange = "api.usecase.ChangeSession";

// The member initialisers run before the constructor body, so Build finds the fakes ready. Members
// are destroyed in reverse order: the fixture lets go of uc_ first and of log_ last, so the log
// sink is still there while the rest is torn down.
class ApiUsecaseTest : public ::testing::Test {
 protected:
  ApiUsecaseTest() { Build({}); }

  // Can be called again within a test to change the options. Only uc_ is replaced; the cache,
  // billing and outbox fakes keep their contents.
  void Build(Options options) {
    auto session = std::make_shared<session::usecase::Usecase>(
        std::make_shared<session::repository::Repository>(cache_));
    auto client = std::make_shared<client::usecase::Usecase>(
        std::make_shared<client::repository::Repository>(cache_));
    auto charge = std::make_shared<billing::usecase::Usecase>(billing_);
    uc_ = New(options, session, pub_, charge, client, blocking_);
  }

  // Client 42 owns card 0042, chip ABC and car A777AA77; its session is S1.
  void SetUp() override {
    cache_->Put("/store/clients/card/0042", "42");
    cache_->Put("/store/clients/carduid/ABC", "42");
    cache_->Put("/store/clients/car/A777AA77", "42");
    cache_->Put("/store/clients/list/42", R"({"id":42,"card":"0042"})");
    // The link from client to session is a key of its own, apart from the session record, so a
    // lookup can fail at either of the two.
    cache_->Put("/store/clients/session/42", "S1");
    PutSession(R"("status":1,"tariff_selector":1)");
  }

  // Takes bare JSON members without braces, and at least one, as a comma is written before them.
  // It replaces the whole S1 record, so fields from an earlier call are gone, while payment P1 of
  // 100 and addition A1 of 50 are always there.
  void PutSession(const std::string& fields) {
    cache_->Put("/store/sessions/S1",
                R"({"id":"S1","client":42,"payments":[{"uin":"P1","amount":100}],)"
                R"("additions":[{"uin":"A1","amount":50}],)" +
                    fields + "}");
  }

  base::Result<CheckResult> Check(std::string_view card, std::string_view uid = "",
                                  std::string_view car = "") {
    return RunAwait(
        uc_->CheckSession(log_.Context(), std::string(card), std::string(uid), std::string(car)));
  }

  // Keeps the order of the payments, so comparisons also check that merged payments come after the
  // booked ones.
  std::vector<std::string> Uins(const domain::session::Session& s) {
    std::vector<std::string> out;
    for (const Payment& p : s.payments) out.push_back(p.uin);
    return out;
  }

  Lines log_;
  std::shared_ptr<testing::FakeCacher> cache_ = std::make_shared<testing::FakeCacher>();
  std::shared_ptr<FakeBilling> billing_ = std::make_shared<FakeBilling>();
  std::shared_ptr<FakePublicator> pub_ = std::make_shared<FakePublicator>();
  // The "blocking-" prefix names the pool's threads; the mirror test recognises pool reads by it,
  // so the two must stay the same.
  std::shared_ptr<base::BlockingPool> blocking_ =
      std::make_shared<base::BlockingPool>(base::Context::Background(), 2, "blocking-");
  std::shared_ptr<Usecase> uc_;
};

TEST_F(ApiUsecaseTest, ActiveSessionIsCharged) {
  base::Result<CheckResult> r = Check("0042");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->client.id.value, 42u);
  EXPECT_EQ(r->client.card, "0042");
  EXPECT_EQ(r->session.id, "S1");
  // The cost is 1000, of which 100 is paid, and additions of 50 raise what is due: 1000 - 100 + 50
  // = 950.
  EXPECT_EQ(r->charge.cost, 1000u);
  EXPECT_EQ(r->charge.paid, 100u);
  EXPECT_EQ(r->charge.additions, 50);
  EXPECT_EQ(r->charge.amount, 950);
  EXPECT_EQ(billing_->calls, 1);
  // Online: the outbox is not consulted.
  EXPECT_TRUE(pub_->asked.empty());
  EXPECT_EQ(log_.Get(), std::vector<std::string>{std::string("trace|") + kCheck +
                                                 "|session charge is " + r->charge.String()});
}

TEST_F(ApiUsecaseTest, FirstNonEmptyIdentifierIsSearched) {
  struct Case {
    const char* card;
    const char* uid;
    const char* car;
    const char* key;
  };
  // Each row blanks one more leading identifier, which fixes the order as card, then chip, then
  // car.
  const Case cases[] = {
      {"0042", "ABC", "A777AA77", "/store/clients/card/0042"},
      {"", "ABC", "A777AA77", "/store/clients/carduid/ABC"},
      {"", "", "A777AA77", "/store/clients/car/A777AA77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The request list covers the whole test, so its present size is the index of the first key
    // that the next check asks for.
    size_t before = cache_->Requested().size();
    base::Result<CheckResult> r = Check(c.card, c.uid, c.car);
    ASSERT_TRUE(r) << r.error().text();
    // at() throws if the check asked for nothing, where plain indexing would read past the end.
    EXPECT_EQ(cache_->Requested().at(before), c.key);
  }

  // The card is searched only; the car number is not tried after it (the key missing from the
  // mirror is asked for again where the store may be read).
  size_t before = cache_->Requested().size();
  base::Result<CheckResult> r = Check("9999", "", "A777AA77");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client not found");
  std::vector<std::string> asked = cache_->Requested();
  ASSERT_GT(asked.size(), before);
  for (size_t i = before; i < asked.size(); ++i) EXPECT_EQ(asked[i], "/store/clients/card/9999");

  // Identifiers are used exactly as given.
  r = Check("", "", " A777AA77");
  ASSERT_FALSE(r);
  // The leading space is still in the key, so the identifier was not trimmed before the lookup.
  EXPECT_EQ(cache_->Requested().back(), "/store/clients/car/ A777AA77");
}

TEST_F(ApiUsecaseTest, OnlyKeysTheMirrorLacksAreReadOnTheBlockingPool) {
  // Each case is a client of its own whose card, record, session link and session are all in
  // the store; `store_only` of them are not in the mirror.
  struct Case {
    const char* name;
    std::vector<std::string> store_only;
  };
  // The entries are key prefixes, not whole keys, because the client number is only made up inside
  // the loop.
  const Case cases[] = {
      {"all mirrored", {}},
      {"client record", {"/store/clients/list/"}},
      {"session", {"/store/sessions/S"}},
      {"card and session link", {"/store/clients/card/", "/store/clients/session/"}},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string n = std::to_string(id);
    // For client 101 the keys are card/9101, list/101, session/101 and sessions/S101. The last
    // prefix already ends in S, so the bare number completes the session id. With status 2 the
    // session is not active, so the check ends in a zero charge without asking billing.
    const std::pair<std::string, std::string> keys[] = {
        {"/store/clients/card/", n},
        {"/store/clients/list/", R"({"id":)" + n + "}"},
        {"/store/clients/session/", "S" + n},
        {"/store/sessions/S", R"({"id":"S)" + n + R"(","client":)" + n + R"(,"status":2})"},
    };
    std::vector<std::string> store_read;
    for (const auto& [prefix, value] : keys) {
      // The card number gets a leading 9 to differ from the client id, so a mix-up of the two
      // would miss the key.
      const std::string key = prefix + (prefix == "/store/clients/card/" ? "9" + n : n);
      bool in_store =
          std::find(c.store_only.begin(), c.store_only.end(), prefix) != c.store_only.end();
      if (in_store) {
        cache_->PutStoreOnly(key, value);
        store_read.push_back(key);
      } else {
        cache_->Put(key, value);
      }
    }
    size_t before = cache_->Requested().size();
    base::Result<CheckResult> r = Check("9" + n);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->session.id, "S" + n);

    std::vector<std::string> asked = cache_->Requested();
    // Runs parallel to asked, index by index. Taking the two lists in separate calls works because
    // the check has already finished.
    std::vector<std::string> threads = cache_->RequestingThreads();
    bool pooled = false;
    for (size_t i = before; i < asked.size(); ++i) {
      pooled = pooled || threads[i].starts_with("blocking-");
      bool from_store =
          std::find(store_read.begin(), store_read.end(), asked[i]) != store_read.end();
      // Every key is first asked for on the request's thread; a key only the store holds is
      // answered only on the pool.
      if (from_store && threads[i].starts_with("blocking-")) {
        // Crosses off a key once the pool has asked for it, so whatever is left at the end was not
        // read there.
        store_read.erase(std::find(store_read.begin(), store_read.end(), asked[i]));
      }
    }
    // Holds in both directions: a fully mirrored client must not touch the pool, and one missing
    // key is enough to need it.
    EXPECT_EQ(pooled, !c.store_only.empty());
    EXPECT_TRUE(store_read.empty()) << "not read on the pool: " << base::FormatList(store_read);
  }
}

TEST_F(ApiUsecaseTest, NothingToSearchBy) {
  base::Result<CheckResult> r = Check("", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no data to search client for a session");
  EXPECT_EQ(r.error(), ErrNoSearchData);
  // The refusal comes before any lookup, not as the result of a failed one.
  EXPECT_TRUE(cache_->Requested().empty());
}

TEST_F(ApiUsecaseTest, LookupFailures) {
  // Not found becomes a partner answer without a cause; other errors keep theirs.
  base::Result<CheckResult> r = Check("1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClientNotFound);
  EXPECT_FALSE(base::Is(r.error(), storage::ErrDataNotFound));

  // Offline, the cache answers a missing key with a different error, yet the caller must get the
  // same "client not found".
  cache_->SetOnline(false);
  r = Check("1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client not found");
  cache_->SetOnline(true);

  cache_->Put("/store/clients/card/bad", "x42");
  r = Check("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "get client error: client ID format error: strconv.ParseUint: parsing \"x42\": invalid "
            "syntax");
  EXPECT_TRUE(base::Is(r.error(), domain::client::ErrSyntax));

  // Client 7 is built up one key at a time, and each new key moves the failure one step further:
  // no session link, then a link to a missing session, then a session that cannot be parsed.
  cache_->Put("/store/clients/card/7", "7");
  cache_->Put("/store/clients/list/7", R"({"id":7})");
  r = Check("7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSessionNotFound);
  EXPECT_EQ(r.error().text(), "session not found");

  cache_->Put("/store/clients/session/7", "S7");
  r = Check("7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "session not found");

  // The status is a string where a number is expected, so decoding fails. This is reported as an
  // error with its cause, not as a missing session.
  cache_->Put("/store/sessions/S7", R"({"id":"S7","status":"1"})");
  r = Check("7");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("get session error: json: ")) << r.error().text();
  EXPECT_EQ(billing_->calls, 0);
  // Six checks leave a single line, from the one made offline. The failures themselves are
  // returned and not logged here.
  EXPECT_EQ(log_.Get(), std::vector<std::string>{std::string("warning|") + kCheck +
                                                 "|service is in OFFLINE mode"});
}

TEST_F(ApiUsecaseTest, OfflineModeMergesWaitingPayments) {
  cache_->SetOnline(false);
  // P1 is already in the session and the second P3 repeats the first, so P2 and the first P3 are
  // added. Paid becomes 100 + 300 + 10 = 410, and the amount due 1000 - 410 + 50 = 640.
  pub_->waiting["S1"] = {Paid("P1", 100), Paid("P2", 300), Paid("P3", 10), Paid("P3", 20)};
  base::Result<CheckResult> r = Check("0042");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pub_->asked, std::vector<std::string>{"S1"});
  EXPECT_EQ(Uins(r->session), (std::vector<std::string>{"P1", "P2", "P3"}));
  EXPECT_EQ(r->session.payments[2].amount, 10u);  // the first of two with one UIN
  // The charge sees the merged payments.
  EXPECT_EQ(Uins(billing_->seen), Uins(r->session));
  EXPECT_EQ(r->charge.paid, 410u);
  EXPECT_EQ(r->charge.amount, 640);

  const std::string w = std::string("warning|") + kCheck + "|";
  // The second P3 gets the same warning as P1, so a payment counts as part of the session as soon
  // as it is merged. The summary line lists only the payments that were added.
  EXPECT_EQ(log_.Get(),
            (std::vector<std::string>{
                w + "service is in OFFLINE mode",
                w + "unpublished payment \"P1\" already exist in session \"S1\"",
                w + "unpublished payment \"P3\" already exist in session \"S1\"",
                w + "add unpublished payments [P2 P3] to session \"S1\"",
                std::string("trace|") + kCheck + "|session charge is " + r->charge.String(),
            }));
}

TEST_F(ApiUsecaseTest, OfflineModeWithoutWaitingPayments) {
  cache_->SetOnline(false);
  base::Result<CheckResult> r = Check("0042");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Uins(r->session), std::vector<std::string>{"P1"});
  std::vector<std::string> lines = log_.Get();
  // The offline warning, the merge summary and the charge. The summary is written even when
  // nothing was waiting, with an empty list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            std::string("warning|") + kCheck + "|add unpublished payments [] to session \"S1\"");
}

TEST_F(ApiUsecaseTest, OfflineOutboxFailureSkipsTheMerge) {
  cache_->SetOnline(false);
  pub_->get_error = base::Error::New("outbox closed");
  base::Result<CheckResult> r = Check("0042");
  // An unreadable outbox does not fail the check; the charge is worked out from the booked
  // payments alone, giving 950 again.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Uins(r->session), std::vector<std::string>{"P1"});
  EXPECT_EQ(r->charge.amount, 950);
  std::vector<std::string> lines = log_.Get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], std::string("error|") + kCheck +
                          "|get session \"S1\" unpublished payments error: outbox closed");
}

TEST_F(ApiUsecaseTest, ZeroChargeWithoutAskingBilling) {
  struct Case {
    const char* fields;
    const char* warning;
  };
  // A missing tariff_selector and a zero one are treated alike. The last row has neither a tariff
  // nor an active status and gets the status warning, so the status is tested first.
  const Case cases[] = {
      {R"("type":1,"status":1)", "[S1] is abonement session without tariff, the charge is zero"},
      {R"("type":1,"status":1,"tariff_selector":0)",
       "[S1] is abonement session without tariff, the charge is zero"},
      {R"("status":4)", "session [S1] is not active, the charge is zero"},
      {R"("status":2,"tariff_selector":3)", "session [S1] is not active, the charge is zero"},
      {R"("type":1,"status":0)", "session [S1] is not active, the charge is zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // A fresh log for each case, because the fixture's would still hold the lines of earlier
    // cases.
    Lines log;
    PutSession(c.fields);
    base::Result<CheckResult> r = RunAwait(uc_->CheckSession(log.Context(), "0042", "", ""));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->session.id, "S1");
    EXPECT_EQ(r->client.id.value, 42u);
    EXPECT_EQ(r->charge, domain::billing::Charge{});
    EXPECT_EQ(log.Get(),
              std::vector<std::string>{std::string("warning|") + kCheck + "|" + c.warning});
  }
  EXPECT_EQ(billing_->calls, 0);

  // An abonement with a tariff is charged like any session.
  PutSession(R"("type":1,"status":1,"tariff_selector":3)");
  base::Result<CheckResult> r = Check("0042");
  ASSERT_TRUE(r);
  EXPECT_EQ(billing_->calls, 1);
  EXPECT_EQ(r->charge.amount, 950);
}

TEST_F(ApiUsecaseTest, InactiveSessionOfflineStillShowsWaitingPayments) {
  cache_->SetOnline(false);
  PutSession(R"("status":2)");
  // The merge does not depend on the charge: P9 joins the session although its status makes the
  // charge zero.
  pub_->waiting["S1"] = {Paid("P9", 5)};
  base::Result<CheckResult> r = Check("0042");
  ASSERT_TRUE(r);
  EXPECT_EQ(Uins(r->session), (std::vector<std::string>{"P1", "P9"}));
  EXPECT_EQ(r->charge.amount, 0);
}

TEST_F(ApiUsecaseTest, ChargeFailure) {
  const base::Error cause = base::Error::New("billing unavailable");
  billing_->error = cause;
  base::Result<CheckResult> r = Check("0042");
  ASSERT_FALSE(r);
  // Each layer puts its own prefix in front, and the cause can still be found by identity through
  // both.
  EXPECT_EQ(r.error().text(),
            "get session charge error: get sessions cost error: billing unavailable");
  EXPECT_TRUE(base::Is(r.error(), cause));
}

// Always includes addition A9, which the seeded session lacks. A change made here therefore has
// something new to publish even when its payments are empty or already booked.
domain::session::Change ChangeFor(std::string card, std::vector<Payment> payments) {
  domain::session::Change change;
  change.card = std::move(card);
  change.payments = std::move(payments);
  domain::session::Addition a;
  a.uin = "A9";
  a.amount = 70;
  change.additions = {a};
  return change;
}

TEST_F(ApiUsecaseTest, ChangeWithFullPaymentIsPaidUntilGraceTimeFromNow) {
  Build(Options{std::chrono::minutes(15)});
  // One full payment among several is enough to have the grace time applied.
  domain::session::Change change = ChangeFor("0042", {Paid("P5", 100), Paid("P6", 200, true)});
  const base::Time before = base::Time::Now();
  base::Result<base::Time> until = RunAwait(uc_->ChangeSession(log_.Context(), change));
  const base::Time after = base::Time::Now();
  ASSERT_TRUE(until) << until.error().text();
  // The use case reads the clock itself, so the answer is bracketed: no earlier than before plus
  // 15 minutes and no later than after plus 15 minutes.
  EXPECT_FALSE(until->Before(before.Add(std::chrono::minutes(15))));
  EXPECT_FALSE(until->After(after.Add(std::chrono::minutes(15))));
  EXPECT_EQ(until->OffsetSeconds(), base::Time::Now().OffsetSeconds());

  ASSERT_EQ(pub_->published.size(), 1u);
  EXPECT_EQ(pub_->published[0], (Data{"S1", change.payments, change.additions}));
  EXPECT_TRUE(log_.Get().empty());
}

TEST_F(ApiUsecaseTest, ChangeWithoutGraceTimeOrFullPayment) {
  domain::session::Change full = ChangeFor("0042", {Paid("P6", 200, true)});
  // The fixture's default options add no grace time, so the answer must lie between the two clock
  // readings.
  const base::Time before = base::Time::Now();
  base::Result<base::Time> until = RunAwait(uc_->ChangeSession(log_.Context(), full));
  const base::Time after = base::Time::Now();
  ASSERT_TRUE(until);
  EXPECT_FALSE(until->Before(before));
  EXPECT_FALSE(until->After(after));

  // Not full: the session's own anticipated stop time, zero when it has none.
  base::Result<base::Time> zero =
      RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("0042", {Paid("P7", 1)})));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());

  PutSession(R"("status":1,"anticipated_stop_time":"2024-03-01T10:15:00+03:00")");
  base::Result<base::Time> stored =
      RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("0042", {})));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FormatRFC3339(), "2024-03-01T10:15:00+03:00");
  // All three changes were handed on, the last one too: it has no payments but still carries A9.
  EXPECT_EQ(pub_->published.size(), 3u);
  EXPECT_TRUE(pub_->published[2].payments.empty());
}

TEST_F(ApiUsecaseTest, ChangeIgnoresModeAndStatus) {
  cache_->SetOnline(false);
  PutSession(R"("status":4)");
  base::Result<base::Time> until =
      RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("0042", {Paid("P9", 1)})));
  ASSERT_TRUE(until) << until.error().text();
  EXPECT_EQ(pub_->published.size(), 1u);
  // A change does not look at waiting payments, even offline; only CheckSession merges them.
  EXPECT_TRUE(pub_->asked.empty());
}

// A partner that lost an answer reports the same payment again; once the session has booked it,
// it is not handed on a second time.
TEST_F(ApiUsecaseTest, ChangeLeavesOutPaymentsAndAdditionsTheSessionHasBooked) {
  PutSession(R"("status":1,"anticipated_stop_time":"2024-03-01T10:15:00+03:00")");
  base::Result<base::Time> r = RunAwait(
      uc_->ChangeSession(log_.Context(), ChangeFor("0042", {Paid("P1", 100), Paid("P8", 30)})));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(pub_->published.size(), 1u);
  // P1 is booked with the same amount and is dropped, while P8 is new and goes on.
  EXPECT_EQ(pub_->published[0].payments, (std::vector<Payment>{Paid("P8", 30)}));

  // Only booked payments: answered as the first report was, and nothing is handed on.
  domain::session::Change retry{"0042", {Paid("P1", 100)}, {}};
  r = RunAwait(uc_->ChangeSession(log_.Context(), retry));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->FormatRFC3339(), "2024-03-01T10:15:00+03:00");
  EXPECT_EQ(pub_->published.size(), 1u);

  // The same UIN for another amount is no retry.
  r = RunAwait(
      uc_->ChangeSession(log_.Context(), ChangeFor("0042", {Paid("P8", 5), Paid("P1", 120)})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(payment UIN "P1" was already reported with amount 100, not 120)");
  EXPECT_EQ(pub_->published.size(), 1u);

  // Additions come back with the retried report too.
  auto added = [](std::string uin, int64_t amount) {
    domain::session::Addition a;
    a.uin = std::move(uin);
    a.amount = amount;
    return a;
  };
  // A1 matches the booked addition and is dropped. The addition without a UIN has the same amount
  // as A1 but is kept, so an equal amount alone does not make a match.
  r = RunAwait(uc_->ChangeSession(
      log_.Context(),
      {"0042", {Paid("P1", 100)}, {added("A1", 50), added("A2", 20), added("", 50)}}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(pub_->published.size(), 2u);
  EXPECT_TRUE(pub_->published[1].payments.empty());
  EXPECT_EQ(pub_->published[1].additions,
            (std::vector<domain::session::Addition>{added("A2", 20), added("", 50)}));
  r = RunAwait(uc_->ChangeSession(log_.Context(), {"0042", {Paid("P1", 100)}, {added("A1", 50)}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pub_->published.size(), 2u);
  // The UIN is booked with 50, so 60 is a conflict, as with payments. Neither side sets a type,
  // and both are reported as CUSTOM.
  r = RunAwait(uc_->ChangeSession(log_.Context(), {"0042", {}, {added("A1", 60)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(addition UIN "A1" was already reported with type CUSTOM and amount 50, not type )"
            R"(CUSTOM and amount 60)");
  EXPECT_EQ(pub_->published.size(), 2u);
}

TEST_F(ApiUsecaseTest, ChangeFailures) {
  base::Result<base::Time> r = RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("0043", {})));
  ASSERT_FALSE(r);
  // Unlike CheckSession, which answers with a bare "client not found", a change keeps the storage
  // error as its cause.
  EXPECT_EQ(r.error().text(), "get client error: get clients identificator error: data not found");
  EXPECT_TRUE(base::Is(r.error(), storage::ErrDataNotFound));

  cache_->Put("/store/clients/card/7", "7");
  cache_->Put("/store/clients/list/7", R"({"id":7})");
  r = RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("7", {})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get session error: data not found");
  EXPECT_TRUE(base::Is(r.error(), storage::ErrDataNotFound));

  const base::Error cause = base::Error::New("disk full");
  pub_->publish_error = cause;
  // The payment is full, so a successful call would return a time; the failed publish must come
  // back as an error instead.
  r = RunAwait(uc_->ChangeSession(log_.Context(), ChangeFor("0042", {Paid("P9", 1, true)})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "publish session changes error: disk full");
  EXPECT_TRUE(base::Is(r.error(), cause));
  EXPECT_TRUE(pub_->published.empty());

  const std::string e = std::string("error|") + kChange + "|";
  // Only the two lookup failures are logged. The publish failure reaches the caller as an error
  // and leaves no line here.
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{
                            e + "get client error: get clients identificator error: data not found",
                            e + "get session error: data not found",
                        }));
}

}  // namespace
}  // namespace tolldesk::api::usecase
