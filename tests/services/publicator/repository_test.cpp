#include "services/publicator/repository/repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "services/publicator/repository/encoded_record.h"
#include "support/async/run.h"
#include "support/database/update.h"
#include "support/disk/small_disk.h"
#include "test_logger.h"

namespace tolldesk::publicator::repository {
namespace {

using domain::publicator::Data;
using domain::session::Addition;
using domain::session::Payment;

Payment Pay(const std::string& uin) {
  Payment p;
  p.uin = uin;
  p.amount = 250;
  p.date = base::Time::Date(2024, 3, 1, 10, 0, 0, 500000000, 3 * 3600);
  return p;
}

Addition Add(const std::string& uin) {
  Addition a;
  a.uin = uin;
  a.amount = 40;
  return a;
}

Data Record(const std::string& id, std::vector<Payment> payments,
            std::vector<Addition> additions = {}) {
  return Data{id, std::move(payments), std::move(additions)};
}

class OutboxRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-repo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(dir_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    base::Result<std::shared_ptr<Repository>> repo = New(log_.Context(), db_);
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;
  }
  void TearDown() override {
    repo_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<Data> MustGet() {
    base::Result<std::vector<Data>> records = repo_->Get();
    EXPECT_TRUE(records) << records.error().text();
    return records ? *records : std::vector<Data>{};
  }

  std::string Raw(std::string_view key) {
    base::Result<database::Bucket> bucket = db_->CreateBucketIfNotExists(kBucket);
    std::string value;
    EXPECT_FALSE(db_->View([&](const database::ReadTxn& txn) -> base::Error {
      auto got = txn.Get(*bucket, key);
      if (!got) return got.error();
      value = got->value_or("<missing>");
      return {};
    }));
    return value;
  }

  testing::CapturedLog log_{clog::Level::kTrace};
  std::string dir_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(OutboxRepositoryTest, StoresTheJsonFormUnderTheSessionAndReturnsRecordsInKeyOrder) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  EXPECT_EQ(
      Raw("S1"),
      R"({"ID":"S1","Payments":[{"uin":"P1","amount":250,"date":"2024-03-01T10:00:00.5+03:00",)"
      R"("date_receiving":"0001-01-01T00:00:00Z"}],"Additions":null})");
  ASSERT_FALSE(RunAwait(repo_->Save(Record("B7", {}, {Add("A1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("A9", {Pay("P2")}))));

  const std::vector<Data> records = MustGet();
  EXPECT_EQ(records, (std::vector<Data>{Record("A9", {Pay("P2")}), Record("B7", {}, {Add("A1")}),
                                        Record("S1", {Pay("P1")})}));
  EXPECT_EQ(records[2].payments[0].date.OffsetSeconds(), 3 * 3600);
}

TEST_F(OutboxRepositoryTest, RefusesAnEmptySessionAndDeletesMissingKeysQuietly) {
  base::Error err = RunAwait(repo_->Save(Record("", {Pay("P1")})));
  EXPECT_EQ(err.text(), "session ID is empty");
  EXPECT_FALSE(RunAwait(repo_->Delete("nothing-here")));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  EXPECT_FALSE(RunAwait(repo_->Delete("S1")));
  EXPECT_TRUE(MustGet().empty());
}

TEST_F(OutboxRepositoryTest, UndecodableValueIsLoggedSkippedAndKept) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("A1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("C3", {Pay("P3")}))));
  base::Result<database::Bucket> bucket = db_->CreateBucketIfNotExists(kBucket);
  ASSERT_TRUE(bucket);
  ASSERT_FALSE(UpdateAndWait(
      *db_, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "B2", "not json"); }));

  const std::vector<Data> records = MustGet();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "A1");
  EXPECT_EQ(records[1].id, "C3");
  EXPECT_EQ(log_.Count({R"("func":"publicator.repository.Get")", R"("level":"error")",
                        R"(unmarshal session \"B2\" data error: )"}),
            1u);
  EXPECT_EQ(Raw("B2"), "not json");
}

// A second report for a session whose first one is still waiting must not replace it.
TEST_F(OutboxRepositoryTest, RepeatedSaveAddsToTheStoredRecord) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P2")}, {Add("A1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {}, {Add("A2")}))));
  EXPECT_EQ(MustGet(),
            (std::vector<Data>{Record("S1", {Pay("P1"), Pay("P2")}, {Add("A1"), Add("A2")})}));
}

// Saves append to the JSON they wrote last instead of decoding it again; what comes out must be
// exactly what writing the whole record gives.
TEST(EncodedRecordTest, AppendingGivesWhatWritingTheWholeRecordGives) {
  struct Case {
    const char* name;
    Data first;
    std::vector<Data> more;
  };
  Payment odd = Pay("P<&>\"\\");
  odd.card = "4111 \u2028 ünï";
  const std::vector<Case> cases = {
      {"empty record, nothing added", Data{"S", {}, {}}, {Data{"S", {}, {}}}},
      {"payments to none",
       Data{"S", {}, {}},
       {Data{"S", {Pay("P1")}, {}}, Data{"S", {Pay("P2"), Pay("P3")}, {}}}},
      {"payments to some", Data{"S", {Pay("P1")}, {}}, {Data{"S", {Pay("P2")}, {}}}},
      {"additions to none",
       Data{"S", {Pay("P1")}, {}},
       {Data{"S", {}, {Add("A1")}}, Data{"S", {}, {Add("A2")}}}},
      {"both at once",
       Data{"S", {Pay("P1")}, {Add("A1")}},
       {Data{"S", {Pay("P2")}, {Add("A2"), Add("A3")}}}},
      {"nothing added to a full record", Data{"S", {Pay("P1")}, {Add("A1")}}, {Data{"S", {}, {}}}},
      {"escapes in the key and the items",
       Data{"id \"q\" <x>", {odd}, {}},
       {Data{"id \"q\" <x>", {odd}, {Add("&")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data whole = c.first;
    EncodedRecord record = Encode(c.first);
    EXPECT_EQ(record.json, domain::publicator::ToJson(whole));
    for (const Data& more : c.more) {
      whole.payments.insert(whole.payments.end(), more.payments.begin(), more.payments.end());
      whole.additions.insert(whole.additions.end(), more.additions.begin(), more.additions.end());
      record = Append(record, more);
      EXPECT_EQ(record.json, domain::publicator::ToJson(whole));
    }
  }
}

// A key rewritten by something other than this repository's own saves (here: directly in the
// file) is merged from what it holds, not from what the repository wrote there before.
TEST_F(OutboxRepositoryTest, ASaveMergesWithTheStoredRecordEvenWhenItWasRewrittenBehindIt) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P2")}))));
  base::Result<database::Bucket> bucket = db_->CreateBucketIfNotExists(kBucket);
  ASSERT_TRUE(bucket);
  const std::string rewritten = domain::publicator::ToJson(Record("S1", {Pay("P9")}, {Add("A9")}));
  ASSERT_FALSE(UpdateAndWait(
      *db_, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "S1", rewritten); }));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P3")}))));
  EXPECT_EQ(MustGet(), (std::vector<Data>{Record("S1", {Pay("P9"), Pay("P3")}, {Add("A9")})}));
  // And after a delivery took part of it.
  ASSERT_FALSE(RunAwait(repo_->DeleteDelivered(Record("S1", {Pay("P9")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P4")}))));
  EXPECT_EQ(MustGet(), (std::vector<Data>{Record("S1", {Pay("P3"), Pay("P4")}, {Add("A9")})}));
  EXPECT_EQ(Raw("S1"),
            domain::publicator::ToJson(Record("S1", {Pay("P3"), Pay("P4")}, {Add("A9")})));
}

// Savers of one session race: each works its merge out before its write, from a record that
// another may change first. Every payment must still be there once, and none twice.
TEST_F(OutboxRepositoryTest, ConcurrentSavesOfOneSessionKeepEveryPayment) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 40;
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    savers.emplace_back([this, t] {
      for (int i = 0; i < kSaves; ++i) {
        EXPECT_FALSE(RunAwait(
            repo_->Save(Record("S1", {Pay("P" + std::to_string(t) + "-" + std::to_string(i))}))));
      }
    });
  }
  for (std::thread& s : savers) s.join();
  const std::vector<Data> records = MustGet();
  ASSERT_EQ(records.size(), 1u);
  std::set<std::string> uins;
  for (const Payment& p : records[0].payments) uins.insert(p.uin);
  EXPECT_EQ(records[0].payments.size(), size_t{kThreads * kSaves});
  EXPECT_EQ(uins.size(), size_t{kThreads * kSaves});
}

// Nothing can deliver a record that does not decode, and writing over it would lose what it
// holds: a save moves it aside whole, with when and why, and starts a fresh record.
TEST_F(OutboxRepositoryTest, SaveSetsAsideAnUndecodableRecordAndKeepsBoth) {
  base::Result<database::Bucket> bucket = db_->CreateBucketIfNotExists(kBucket);
  ASSERT_TRUE(bucket);
  const std::string broken = "{\"ID\":\"S1\",\"Payments\":[{\"uin\":\"OLD\",\"amount\":\"x\"}]}";
  const std::string not_utf8 = "\xff\xfe{";
  ASSERT_FALSE(UpdateAndWait(*db_, [&](database::WriteTxn& txn) {
    if (base::Error err = txn.Put(*bucket, "S1", broken); err) return err;
    return txn.Put(*bucket, "S2", not_utf8);
  }));
  const base::Time before = base::Time::Now();
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S2", {}, {Add("A1")}))));
  EXPECT_EQ(MustGet(),
            (std::vector<Data>{Record("S1", {Pay("P1")}), Record("S2", {}, {Add("A1")})}));

  base::Result<database::Bucket> aside = db_->CreateBucketIfNotExists(kSetAsideBucket);
  ASSERT_TRUE(aside);
  std::vector<SetAside> kept;
  ASSERT_FALSE(db_->View([&](const database::ReadTxn& txn) {
    return txn.ForEach(*aside, [&](std::string_view key, std::string_view value) {
      SetAside record;
      EXPECT_FALSE(FromJson(value, record)) << value;
      EXPECT_EQ(key, SetAsideKey(record));
      kept.push_back(record);
    });
  }));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].session, "S1");
  EXPECT_EQ(kept[0].value, broken);
  EXPECT_FALSE(kept[0].at.Before(before.Truncate(std::chrono::seconds(1))));
  EXPECT_NE(kept[0].error.find("amount"), std::string::npos) << kept[0].error;
  EXPECT_EQ(kept[1].session, "S2");
  EXPECT_EQ(kept[1].value, not_utf8);  // bytes that are not UTF-8 come back as they were
  EXPECT_EQ(log_.Count({R"("func":"publicator.repository.Save")", R"("level":"error")",
                        R"(unmarshal session \"S1\" data error: )", "set aside"}),
            1u);

  // A later save of the session is an ordinary one again.
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P2")}))));
  EXPECT_EQ(MustGet()[0], Record("S1", {Pay("P1"), Pay("P2")}));
  EXPECT_EQ(log_.Count({"set aside"}), 2u);
}

// Times are kept in the local zone, so a far date can land past year 9999 there; the save
// refuses it instead of writing a text that no reader takes back.
TEST_F(OutboxRepositoryTest, ARecordWhoseTimeWouldNotReadBackIsRefusedAndNothingIsWritten) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  Payment far = Pay("P2");
  far.date = base::Time::Date(9999, 12, 31, 23, 59, 59, 0, 0).In(9 * 3600);
  Addition early = Add("A1");
  early.date = base::Time::Date(0, 1, 1, 0, 0, 0, 0, 0).In(-3600);
  for (const Data& data : {Record("S1", {far}), Record("S1", {}, {early})}) {
    base::Error err = RunAwait(repo_->Save(data));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("session data marshal error: ")) << err.text();
    EXPECT_NE(err.text().find("year outside of range [0,9999]"), std::string::npos);
  }
  EXPECT_EQ(MustGet(), (std::vector<Data>{Record("S1", {Pay("P1")})}));
}

// A partner that lost an answer sends the same payments again: a payment waiting already is not
// kept twice, whichever way the merge reads the stored record.
TEST_F(OutboxRepositoryTest, RetriedPaymentIsKeptOnceAndAnotherAmountIsRefused) {
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1"), Pay("P2")}, {Add("A1")}))));
  EXPECT_EQ(MustGet(), (std::vector<Data>{Record("S1", {Pay("P1"), Pay("P2")}, {Add("A1")})}));

  // A UIN that is an addition's, not a payment's, is no retry.
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("A1")}))));
  EXPECT_EQ(MustGet()[0].payments.size(), 3u);

  Payment changed = Pay("P2");
  changed.amount = 300;
  base::Error err = RunAwait(repo_->Save(Record("S1", {Pay("P3"), changed})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(payment UIN "P2" was already reported with amount 250, not 300)");
  EXPECT_EQ(MustGet()[0].payments.size(), 3u);

  // Additions with a UIN are retried with their report too; those without one are always new.
  Addition unnamed = Add("");
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S1", {Pay("P1")}, {Add("A1"), unnamed}))));
  EXPECT_EQ(MustGet()[0].additions, (std::vector<Addition>{Add("A1"), unnamed}));
  Addition other_type = Add("A1");
  other_type.type = domain::session::AdditionType::kLostCard;
  err = RunAwait(repo_->Save(Record("S1", {}, {other_type})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            R"(addition UIN "A1" was already reported with type CUSTOM and amount 40, not type )"
            R"(LOST CARD and amount 40)");
  EXPECT_EQ(MustGet()[0].additions.size(), 2u);

  // The same when the record was written by someone else, so it is decoded to be merged.
  base::Result<database::Bucket> bucket = db_->CreateBucketIfNotExists(kBucket);
  ASSERT_TRUE(bucket);
  const std::string other = domain::publicator::ToJson(Record("S2", {Pay("Q1")}));
  ASSERT_FALSE(
      UpdateAndWait(*db_, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "S2", other); }));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S2", {Pay("Q1"), Pay("Q2")}))));
  EXPECT_EQ(MustGet()[1], Record("S2", {Pay("Q1"), Pay("Q2")}));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S2", {}, {Add("B1")}))));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("S2", {Pay("Q2")}, {Add("B1")}))));
  EXPECT_EQ(MustGet()[1], Record("S2", {Pay("Q1"), Pay("Q2")}, {Add("B1")}));
}

// A delivery pass's removal runs where every payment's save waits, so it must stay short for a
// record of any size: a record that is still what was delivered goes without being decoded.
TEST_F(OutboxRepositoryTest, DeliveringALargeRecordDoesNotHoldUpSaves) {
  std::vector<Payment> many;
  for (int i = 0; i < 20000; ++i) many.push_back(Pay("P" + std::to_string(i)));
  ASSERT_FALSE(RunAwait(repo_->Save(Record("BIG", many))));
  const std::vector<Data> read = MustGet();
  ASSERT_EQ(read.size(), 1u);

  std::atomic<bool> deleting{true};
  std::thread deleter([&] {
    EXPECT_FALSE(RunAwait(repo_->DeleteDelivered(read[0])));
    deleting = false;
  });
  base::Duration longest{0};
  int saves = 0;
  while (deleting || saves < 5) {
    const auto start = base::Clock::now();
    ASSERT_FALSE(RunAwait(repo_->Save(Record("S" + std::to_string(saves), {Pay("X")}))));
    longest = std::max(longest, base::Duration(base::Clock::now() - start));
    ++saves;
  }
  deleter.join();
  EXPECT_LT(longest, std::chrono::milliseconds(250));
  EXPECT_EQ(MustGet().size(), static_cast<size_t>(saves));  // BIG is gone, every save is there
}

// A save's merge builds on the record the last save of the session wrote, which it knows before
// the commit. When the disk refuses that commit, the stored record is the older one, and the next
// save must build on that: the refused payment is not kept, every earlier one is.
TEST_F(OutboxRepositoryTest, ASaveWhoseCommitFailedLeavesNothingTheNextSaveBuildsOn) {
  std::string why;
  const std::string disk_dir = dir_ + "/disk";
  const std::unique_ptr<testing::SmallDisk> disk =
      testing::SmallDisk::Mount(disk_dir, 1 << 20, &why);
  if (!disk) GTEST_SKIP() << why;
  base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(disk_dir);
  ASSERT_TRUE(db) << db.error().text();
  base::Result<std::shared_ptr<Repository>> repo = New(log_.Context(), *db);
  ASSERT_TRUE(repo) << repo.error().text();
  ASSERT_FALSE(RunAwait((*repo)->Save(Record("S1", {Pay("P1")}))));

  ASSERT_TRUE(disk->Fill());
  Payment big = Pay("BIG");
  big.terminal = std::string(256 << 10, 't');
  const base::Error refused = RunAwait((*repo)->Save(Record("S1", {big})));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.text().starts_with("session data store error: ")) << refused.text();
  disk->Free();
  // The refusal heals with the database's next attempt, a second or so later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  base::Error saved = RunAwait((*repo)->Save(Record("S1", {Pay("P2")})));
  while (saved && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    saved = RunAwait((*repo)->Save(Record("S1", {Pay("P2")})));
  }
  ASSERT_FALSE(saved) << saved.text();
  base::Result<std::vector<Data>> records = (*repo)->Get();
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(*records, (std::vector<Data>{Record("S1", {Pay("P1"), Pay("P2")})}));
  repo->reset();
  db->reset();
}

TEST_F(OutboxRepositoryTest, DeleteDeliveredRemovesOnlyWhatWasDelivered) {
  struct Case {
    const char* name;
    std::vector<Data> saved_before;  // what the pass read
    std::vector<Data> saved_during;  // reported while the pass delivered
    std::vector<Data> left;
  };
  const std::vector<Case> cases = {
      {"unchanged record goes", {Record("S", {Pay("P1")}, {Add("A1")})}, {}, {}},
      {"payments saved meanwhile stay",
       {Record("S", {Pay("P1")})},
       {Record("S", {Pay("P2")}, {Add("A1")})},
       {Record("S", {Pay("P2")}, {Add("A1")})}},
      {"a payment retried during the pass is not kept twice",
       {Record("S", {Pay("P1")})},
       {Record("S", {Pay("P1")})},
       {}},
      {"only the delivered head of a longer record goes",
       {Record("S", {Pay("P1"), Pay("P2")}, {Add("A1")})},
       {Record("S", {Pay("P3")}, {Add("A2")})},
       {Record("S", {Pay("P3")}, {Add("A2")})}},
      {"empty record goes", {Record("S", {})}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Data& d : c.saved_before) ASSERT_FALSE(RunAwait(repo_->Save(d)));
    const std::vector<Data> read = MustGet();
    for (const Data& d : c.saved_during) ASSERT_FALSE(RunAwait(repo_->Save(d)));
    for (const Data& d : read) EXPECT_FALSE(RunAwait(repo_->DeleteDelivered(d)));
    EXPECT_EQ(MustGet(), c.left);
    EXPECT_FALSE(RunAwait(repo_->Delete("S")));
  }
  // Nothing stored: nothing to do.
  EXPECT_FALSE(RunAwait(repo_->DeleteDelivered(Record("gone", {Pay("P1")}))));
}

}  // namespace
}  // namespace tolldesk::publicator::repository
