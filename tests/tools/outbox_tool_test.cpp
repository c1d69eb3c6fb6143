// tolldesk-outbox run as its users run it, against outbox files written by the service's own
// outbox code: what it lists, shows and counts, that it reads while the service's writer holds
// the file and keeps writing, that it never changes the file, and how it refuses files that
// are not outboxes.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "database/database.h"
#include "domain/publicator/publicator.h"
#include "services/publicator/repository/repository.h"
#include "support/async/run.h"
#include "support/database/update.h"
#include "tools/run_tool.h"

namespace tolldesk::tools::outbox {
namespace {

using domain::publicator::Data;
using domain::session::Addition;
using domain::session::AdditionType;
using domain::session::Payment;
using domain::session::PaymentMethod;
using testing::RunTool;
using testing::ToolRun;

const base::Time kEarliest = base::Time::Date(2024, 5, 1, 10, 0, 0, 0, 3 * 3600);

Payment Pay(const std::string& uin, uint32_t amount, int minutes_after_earliest,
            PaymentMethod method = PaymentMethod::kCreditCard) {
  Payment p;
  p.uin = uin;
  p.amount = amount;
  p.method = method;
  p.full = amount >= 200;
  p.terminal = "T-1";
  p.date = kEarliest;
  p.date_receiving = kEarliest.Add(std::chrono::minutes(minutes_after_earliest));
  return p;
}

Addition Add(const std::string& uin, int64_t amount, int minutes_after_earliest) {
  Addition a;
  a.uin = uin;
  a.type = AdditionType::kLostCard;
  a.name = "lost card";
  a.amount = amount;
  a.date_receiving = kEarliest.Add(std::chrono::minutes(minutes_after_earliest));
  return a;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OutboxToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    repo_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The file as the service holds it while it runs.
  void OpenAsTheService() {
    base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(dir_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    auto repo = publicator::repository::New(base::Context::Background(), db_);
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;
  }
  void Save(const Data& data) { ASSERT_FALSE(RunAwait(repo_->Save(data))); }
  void CloseAsTheService() {
    repo_.reset();
    db_.reset();
  }

  // Three sessions saved as partners' reports arrive (S-B twice, so its record was merged), and
  // a value in the bucket that does not decode.
  void FillOutbox() {
    OpenAsTheService();
    Save(Data{"S-B", {Pay("PB1", 100, 20)}, {}});
    Save(Data{"S-A",
              {Pay("PA1", 200, 5), Pay("PA2\x1b[31m", 50, 7, PaymentMethod::kCash)},
              {Add("AA1", 30, 6)}});
    Save(Data{"S-B", {Pay("PB2", 300, 30)}, {Add("AB1", 10, 0)}});
    Save(Data{"S-C", {}, {Add("AC1", 70, 40)}});
    base::Result<database::Bucket> bucket =
        db_->CreateBucketIfNotExists(publicator::repository::kBucket);
    ASSERT_TRUE(bucket);
    ASSERT_FALSE(UpdateAndWait(
        *db_, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "S-bad", "{not json"); }));
  }

  ToolRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-dir", dir_});
    return RunTool(TOLLDESK_OUTBOX_BINARY, args);
  }

  std::string path() const { return dir_ + "/tolldesk.db"; }

  std::string dir_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<publicator::repository::Repository> repo_;
  simdjson::dom::parser parser_;
};

TEST_F(OutboxToolTest, ListsShowsAndCountsWhatWaitsWithoutChangingTheFile) {
  FillOutbox();
  CloseAsTheService();
  const std::string before = ReadAll(path());

  ToolRun list = Run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  simdjson::dom::element doc = parser_.parse(list.out);
  simdjson::dom::array sessions = doc["sessions"];
  ASSERT_EQ(sessions.size(), 3u) << list.out;
  struct Want {
    std::string session;
    uint64_t payments, paid, additions;
    int64_t added;
    std::string oldest;
  };
  // In key order, as the service delivers them; the oldest receiving time over payments and
  // additions both.
  const std::vector<Want> want = {
      {"S-A", 2, 250, 1, 30, "2024-05-01T10:05:00+03:00"},
      {"S-B", 2, 400, 1, 10, "2024-05-01T10:00:00+03:00"},
      {"S-C", 0, 0, 1, 70, "2024-05-01T10:40:00+03:00"},
  };
  uint64_t bytes = 0;
  size_t i = 0;
  for (simdjson::dom::element s : sessions) {
    SCOPED_TRACE(want[i].session);
    EXPECT_EQ(std::string_view(s["session"]), want[i].session);
    EXPECT_EQ(uint64_t(s["payments"]), want[i].payments);
    EXPECT_EQ(uint64_t(s["payments_amount"]), want[i].paid);
    EXPECT_EQ(uint64_t(s["additions"]), want[i].additions);
    EXPECT_EQ(int64_t(s["additions_amount"]), want[i].added);
    EXPECT_EQ(std::string_view(s["oldest_received"]), want[i].oldest);
    // Counted from the moment of reading, in whole seconds.
    const base::Time taken = base::Time::ParseRFC3339(std::string_view(doc["taken"])).value();
    const base::Time oldest = base::Time::ParseRFC3339(want[i].oldest).value();
    EXPECT_EQ(int64_t(s["age_seconds"]),
              std::chrono::floor<std::chrono::seconds>(taken.Sub(oldest)).count());
    EXPECT_GT(uint64_t(s["bytes"]), 0u);
    bytes += uint64_t(s["bytes"]);
    ++i;
  }
  simdjson::dom::array undecodable = doc["undecodable"];
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(std::string_view(undecodable.at(0)["session"]), "S-bad");
  EXPECT_EQ(uint64_t(undecodable.at(0)["bytes"]), 9u);
  EXPECT_NE(std::string_view(undecodable.at(0)["error"]), "");

  ToolRun stats = Run({"--json", "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  simdjson::dom::element totals = parser_.parse(stats.out);
  EXPECT_EQ(uint64_t(totals["sessions"]), 3u);
  EXPECT_EQ(uint64_t(totals["payments"]), 4u);
  EXPECT_EQ(uint64_t(totals["payments_amount"]), 650u);
  EXPECT_EQ(uint64_t(totals["additions"]), 3u);
  EXPECT_EQ(int64_t(totals["additions_amount"]), 110);
  EXPECT_EQ(std::string_view(totals["oldest_received"]), "2024-05-01T10:00:00+03:00");
  EXPECT_EQ(uint64_t(totals["record_bytes"]), bytes + 9);
  EXPECT_EQ(uint64_t(totals["undecodable"]), 1u);
  EXPECT_EQ(uint64_t(totals["file_bytes"]), before.size());

  // The record exactly as stored, which is what the service delivers from.
  ToolRun show = Run({"show", "S-B", "-json"});
  ASSERT_EQ(show.status, 0) << show.err;
  Data shown;
  ASSERT_FALSE(
      domain::publicator::FromJson(simdjson::minify(parser_.parse(show.out)["record"]), shown));
  EXPECT_EQ(shown, (Data{"S-B", {Pay("PB1", 100, 20), Pay("PB2", 300, 30)}, {Add("AB1", 10, 0)}}));

  // The tables for people: a payment identifier from a partner never reaches the terminal with
  // its control characters.
  ToolRun text = Run({"show", "S-A"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("PA2\\x1b[31m"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  for (const char* part :
       {"PA1", "CREDIT_CARD", "CASH", "AA1", "LOST CARD", "2024-05-01T10:05:00+03:00"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  }
  ToolRun table = Run({"list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("SESSION"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("S-bad"), std::string::npos) << table.out;
  ToolRun bad = Run({"show", "S-bad"});
  ASSERT_EQ(bad.status, 0) << bad.err;
  EXPECT_NE(bad.out.find("{not json"), std::string::npos) << bad.out;

  ToolRun absent = Run({"show", "S-none"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("\"S-none\""), std::string::npos) << absent.err;
  EXPECT_EQ(absent.out, "");

  EXPECT_EQ(ReadAll(path()), before) << "the tool changed the outbox file";
}

// A record that did not decode when a report came for its session is set aside by the service;
// the tool lists it and shows it whole beside the session's fresh record.
TEST_F(OutboxToolTest, ListsAndShowsWhatWasSetAsideWhole) {
  OpenAsTheService();
  base::Result<database::Bucket> bucket =
      db_->CreateBucketIfNotExists(publicator::repository::kBucket);
  ASSERT_TRUE(bucket);
  const std::string old_value = R"({"ID":"S-old","Payments":[{"uin":"P0","amount":-5}]})";
  ASSERT_FALSE(UpdateAndWait(
      *db_, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "S-old", old_value); }));
  Save(Data{"S-old", {Pay("P1", 100, 0)}, {}});
  CloseAsTheService();

  ToolRun list = Run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  simdjson::dom::element doc = parser_.parse(list.out);
  ASSERT_EQ(simdjson::dom::array(doc["sessions"]).size(), 1u) << list.out;
  EXPECT_EQ(simdjson::dom::array(doc["undecodable"]).size(), 0u);
  simdjson::dom::array aside = doc["set_aside"];
  ASSERT_EQ(aside.size(), 1u) << list.out;
  EXPECT_EQ(std::string_view(aside.at(0)["session"]), "S-old");
  EXPECT_EQ(uint64_t(aside.at(0)["bytes"]), old_value.size());
  EXPECT_TRUE(base::Time::ParseRFC3339(std::string_view(aside.at(0)["set_aside_at"])));
  EXPECT_NE(std::string_view(aside.at(0)["error"]), "");

  ToolRun show = Run({"show", "S-old", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  simdjson::dom::element shown = parser_.parse(show.out);
  Data fresh;
  ASSERT_FALSE(domain::publicator::FromJson(simdjson::minify(shown["record"]), fresh));
  EXPECT_EQ(fresh, (Data{"S-old", {Pay("P1", 100, 0)}, {}}));
  EXPECT_EQ(std::string_view(simdjson::dom::array(shown["set_aside"]).at(0)["value"]), old_value);

  ToolRun text = Run({"show", "S-old"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("P1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(old_value), std::string::npos) << text.out;
  ToolRun table = Run({"list"});
  EXPECT_NE(table.out.find("Records set aside"), std::string::npos) << table.out;
  ToolRun stats = Run({"stats", "--json"});
  EXPECT_EQ(uint64_t(parser_.parse(stats.out)["set_aside"]), 1u) << stats.out;
}

// The service holds the file (and its exclusive lock) and goes on saving while the tool reads:
// each reading is one consistent state, never waits for the lock, and the service's writes go
// on unhindered.
TEST_F(OutboxToolTest, ReadsBesideTheServiceWhileItWrites) {
  FillOutbox();
  std::atomic<int> saved{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 1; !stop.load() && n <= 2000; ++n) {
      if (RunAwait(repo_->Save(Data{"S-LIVE", {Pay("PL" + std::to_string(n), 1, 50)}, {}}))) return;
      saved.store(n);
    }
  });
  uint64_t last = 0;
  for (int run = 0; run < 5; ++run) {
    ToolRun list = Run({"list", "-json"});
    ASSERT_EQ(list.status, 0) << list.err;
    simdjson::dom::element doc = parser_.parse(list.out);
    uint64_t live = 0;
    for (simdjson::dom::element s : simdjson::dom::array(doc["sessions"])) {
      if (std::string_view(s["session"]) == "S-LIVE") {
        live = s["payments"];
        // Every payment of the record counted, none torn: the amounts are 1 each.
        EXPECT_EQ(uint64_t(s["payments_amount"]), live);
      }
    }
    EXPECT_GE(live, last);
    last = live;
  }
  stop.store(true);
  writer.join();
  ASSERT_GT(saved.load(), 0);
  // After the readings the service still writes, and the tool sees all of it.
  Save(Data{"S-LIVE", {Pay("PL-last", 1, 50)}, {}});
  ToolRun stats = Run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(uint64_t(parser_.parse(stats.out)["payments"]),
            4u + static_cast<uint64_t>(saved.load()) + 1);
}

TEST_F(OutboxToolTest, RefusesWhatIsNotAnOutboxWithoutTouchingIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;  // leaves what the tool finds in `dir`
    std::string says;
  };
  const auto write = [](const std::string& file, const std::string& text) {
    std::ofstream(file) << text;
  };
  const std::vector<Case> cases = {
      {"missing file", [](const std::string&) {}, "tolldesk.db: no such file or directory"},
      {"text file", [&](const std::string& d) { write(d + "/tolldesk.db", "payments: none\n"); },
       "not an outbox file: not a database file"},
      {"empty file", [&](const std::string& d) { write(d + "/tolldesk.db", ""); },
       "not a database file (empty)"},
      {"directory",
       [](const std::string& d) { std::filesystem::create_directory(d + "/tolldesk.db"); },
       "not a database file (not a regular file)"},
      // A file of the same store with other buckets, written by the service's database code.
      {"foreign database",
       [](const std::string& d) {
         auto db = database::Database::Open(d);
         ASSERT_TRUE(db);
         auto bucket = (*db)->CreateBucketIfNotExists("sessions");
         ASSERT_TRUE(bucket);
         ASSERT_FALSE(UpdateAndWait(
             **db, [&](database::WriteTxn& txn) { return txn.Put(*bucket, "k", "v"); }));
       },
       "not an outbox file: no bucket \"unpublished_data\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    std::filesystem::create_directory(dir);
    c.make(dir);
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();
    for (const char* command : {"list", "stats"}) {
      ToolRun run = RunTool(TOLLDESK_OUTBOX_BINARY, {"-dir", dir, command});
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // No lock file left beside something that is not the store's, and nothing created.
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(OutboxToolTest, MalformedCommandLinesExitWithTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"lists"},
                                             {"show"},
                                             {"show", "a", "b"},
                                             {"list", "extra"},
                                             {"-dri", "x", "list"},
                                             {"list", "-dir"},
                                             {"list", "-json=maybe"}}) {
    ToolRun run = RunTool(TOLLDESK_OUTBOX_BINARY, args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.err;
    EXPECT_NE(run.err.find("Usage: tolldesk-outbox"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolldesk::tools::outbox
