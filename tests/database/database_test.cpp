#include "database/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "domain/publicator/publicator.h"
#include "services/publicator/repository/repository.h"
#include "support/async/run.h"
#include "support/database/update.h"
#include "support/disk/small_disk.h"

namespace tolldesk::database {
namespace {

using domain::publicator::Data;
using domain::session::Payment;
using testing::SmallDisk;

class OutboxDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Database> MustOpen() {
    base::Result<std::shared_ptr<Database>> db = Database::Open(dir_);
    EXPECT_TRUE(db) << db.error().text();
    return db ? *db : nullptr;
  }

  // Runs `child` in a forked process, which ends with its result as exit code; the parent gets
  // the child's pid and the read end of a pipe the child was handed the write end of.
  pid_t Fork(const std::function<int(int ready_fd)>& child, int* ready_read) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(child(fds[1]));
    }
    close(fds[1]);
    *ready_read = fds[0];
    return pid;
  }

  std::string dir_;
};

// The write states a database reported, in order; waits are bounded.
class WriteStates {
 public:
  void Listen(Database& db) {
    db.OnWriteStateChange([this](WriteState state, const base::Error& refusal) {
      std::lock_guard lock(mu_);
      states_.push_back(state);
      refusals_.push_back(refusal);
      cv_.notify_all();
    });
  }
  bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return states_.size() >= count; });
  }
  std::vector<WriteState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<base::Error> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WriteState> states_;     // guarded by mu_
  std::vector<base::Error> refusals_;  // guarded by mu_
};

// The commit attempts a database reported: whether each committed, in order.
class Commits {
 public:
  void Listen(Database& db) {
    db.OnCommit([this](base::Duration elapsed, bool committed) {
      std::lock_guard lock(mu_);
      committed_.push_back(committed);
      if (elapsed <= base::Duration::zero()) ++untimed_;
    });
  }
  std::vector<bool> committed() {
    std::lock_guard lock(mu_);
    return committed_;
  }
  // The write transactions committed (each carries one group of updates).
  size_t commits() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(committed_.begin(), committed_.end(), true));
  }
  int untimed() {
    std::lock_guard lock(mu_);
    return untimed_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> committed_;  // guarded by mu_
  int untimed_ = 0;              // guarded by mu_
};

Data Record(const std::string& id, const std::vector<std::string>& uins) {
  Data data;
  data.id = id;
  for (const std::string& uin : uins) {
    Payment p;
    p.session = id;
    p.uin = uin;
    p.amount = 100;
    data.payments.push_back(p);
  }
  return data;
}

TEST_F(OutboxDatabaseTest, CreatesTheFileOwnerOnlyAndReportsAMissingDirectory) {
  ASSERT_NE(MustOpen(), nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/tolldesk.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::Result<std::shared_ptr<Database>> missing = Database::Open(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + dir_ + "/nope/tolldesk.db: no such file or directory");
}

TEST_F(OutboxDatabaseTest, FailedUpdateIsRolledBackAlone) {
  std::shared_ptr<Database> db = MustOpen();
  base::Result<Bucket> bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  const base::Error refused = base::Error::New("refused");
  EXPECT_EQ(UpdateAndWait(*db,
                          [&](WriteTxn& txn) {
                            EXPECT_FALSE(txn.Put(*bucket, "half", "written"));
                            return refused;
                          }),
            refused);
  // An over-long key is the store's own refusal, inside the transaction.
  EXPECT_TRUE(UpdateAndWait(
      *db, [&](WriteTxn& txn) { return txn.Put(*bucket, std::string(600, 'k'), "v"); }));
  EXPECT_FALSE(UpdateAndWait(*db, [&](WriteTxn& txn) { return txn.Put(*bucket, "k", "v"); }));

  std::vector<std::string> keys;
  EXPECT_FALSE(db->View([&](const ReadTxn& txn) {
    return txn.ForEach(*bucket,
                       [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"k"});
}

// The record must be in the file once Save has returned, even when the process dies right after
// without closing anything.
TEST_F(OutboxDatabaseTest, SaveSurvivesSigkillRightAfterItReturns) {
  int ready = -1;
  const pid_t pid = Fork(
      [&](int ready_fd) {
        base::Result<std::shared_ptr<Database>> db = Database::Open(dir_);
        if (!db) return 2;
        auto repo = publicator::repository::New(base::Context::Background(), *db);
        if (!repo) return 3;
        if (RunAwait((*repo)->Save(Record("S1", {"P1", "P2"})))) return 4;
        const char byte = 1;
        if (write(ready_fd, &byte, 1) != 1) return 5;
        pause();
        return 6;
      },
      &ready);
  char byte = 0;
  ASSERT_EQ(read(ready, &byte, 1), 1) << "the child did not save";
  close(ready);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::shared_ptr<Database> db = MustOpen();
  ASSERT_NE(db, nullptr);
  auto repo = publicator::repository::New(base::Context::Background(), db);
  ASSERT_TRUE(repo);
  base::Result<std::vector<Data>> records = (*repo)->Get();
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, std::vector<Data>{Record("S1", {"P1", "P2"})});
}

TEST_F(OutboxDatabaseTest, OpenGivesUpAfterThreeSecondsWhileAnotherProcessHoldsTheFile) {
  int ready = -1;
  const pid_t pid = Fork(
      [&](int ready_fd) {
        base::Result<std::shared_ptr<Database>> db = Database::Open(dir_);
        if (!db) return 2;
        const char byte = 1;
        if (write(ready_fd, &byte, 1) != 1) return 5;
        pause();
        return 6;
      },
      &ready);
  char byte = 0;
  ASSERT_EQ(read(ready, &byte, 1), 1);
  close(ready);

  const auto start = std::chrono::steady_clock::now();
  base::Result<std::shared_ptr<Database>> held = Database::Open(dir_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrTimeout));
  EXPECT_EQ(held.error().text(), "timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(6));

  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The holder's death releases the file.
  EXPECT_NE(MustOpen(), nullptr);
}

TEST_F(OutboxDatabaseTest, ConcurrentSavesAreGroupedAndAllKept) {
  constexpr int kThreads = 16;
  constexpr int kSaves = 20;
  Commits commits;  // before the file, which reports to it until it closes
  std::shared_ptr<Database> db = MustOpen();
  commits.Listen(*db);
  auto repo = publicator::repository::New(base::Context::Background(), db);
  ASSERT_TRUE(repo);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; ++i) {
          const std::string n = std::to_string(t) + "-" + std::to_string(i);
          // One record of its own and one payment on a session that every thread reports to.
          if (RunAwait((*repo)->Save(Record("own-" + n, {"P" + n})))) ++failures;
          if (RunAwait((*repo)->Save(Record("shared", {"S" + n})))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(commits.commits(), size_t{2 * kThreads * kSaves}) << "no group commit happened";

  repo->reset();
  db.reset();
  db = MustOpen();
  repo = publicator::repository::New(base::Context::Background(), db);
  ASSERT_TRUE(repo);
  base::Result<std::vector<Data>> records = (*repo)->Get();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), size_t{kThreads * kSaves + 1});
  const Data& shared = records->back();
  ASSERT_EQ(shared.id, "shared");
  std::set<std::string> uins;
  for (const Payment& p : shared.payments) uins.insert(p.uin);
  EXPECT_EQ(shared.payments.size(), size_t{kThreads * kSaves});
  EXPECT_EQ(uins.size(), size_t{kThreads * kSaves});
}

// Queued updates: each completion comes after the commit that carried its update (its value is
// readable by then), a failing update fails alone, a completion may queue a further update, and
// closing the file finishes what is still queued.
TEST_F(OutboxDatabaseTest, QueuedUpdatesCompleteAfterTheirCommit) {
  constexpr int kUpdates = 300;
  Commits commits;  // before the file, which reports to it until it closes
  std::shared_ptr<Database> db = MustOpen();
  commits.Listen(*db);
  base::Result<Bucket> bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::atomic<int> completed{0};
  std::atomic<int> nested{0};  // 2 once an update queued by a completion committed
  const base::Error refused = base::Error::New("refused by the update");
  for (int i = 0; i < kUpdates; ++i) {
    const std::string key = "k" + std::to_string(i);
    const bool fails = i == 7;
    db->Update(
        [&, key, fails](WriteTxn& txn) -> base::Error {
          if (base::Error err = txn.Put(*bucket, key, "v")) return err;
          return fails ? refused : base::Error();
        },
        [&, key, fails, i](base::Error err) {
          std::optional<std::string> seen;
          (void)db->View([&](const ReadTxn& txn) -> base::Error {
            base::Result<std::optional<std::string>> got = txn.Get(*bucket, key);
            if (got) seen = *got;
            return {};
          });
          std::lock_guard lock(mu);
          if (fails != static_cast<bool>(err) || (fails && !base::Is(err, refused))) {
            failures.push_back(key + ": result " + err.text());
          }
          if (seen.has_value() == fails)
            failures.push_back(key + ": value seen " + std::to_string(seen.has_value()));
          if (i == 0) {
            db->Update([&](WriteTxn& txn) { return txn.Put(*bucket, "nested", "v"); },
                       [&](base::Error err) { nested = err ? 1 : 2; });
          }
          ++completed;
        });
  }
  for (int i = 0; i < 500 && (completed.load() < kUpdates || nested.load() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(completed.load(), kUpdates);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_LT(commits.commits(), size_t{kUpdates}) << "no group commit happened";
  EXPECT_EQ(nested.load(), 2) << "an update queued by a completion must commit later";

  // Closing right after queueing: every update is committed and completed first.
  std::atomic<int> late{0};
  for (int i = 0; i < 50; ++i) {
    db->Update([&, i](WriteTxn& txn) { return txn.Put(*bucket, "late" + std::to_string(i), "v"); },
               [&](base::Error err) { late += err ? 0 : 1; });
  }
  db.reset();
  EXPECT_EQ(late.load(), 50);
  db = MustOpen();
  bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  size_t keys = 0;
  EXPECT_FALSE(db->View([&](const ReadTxn& txn) {
    return txn.ForEach(*bucket, [&](std::string_view, std::string_view) { ++keys; });
  }));
  EXPECT_EQ(keys, size_t{kUpdates - 1 + 1 + 50});
}

// A commit that cannot reach the disk stops the writes after it, even one that would fit: the
// store does not go on as if nothing had happened.
TEST_F(OutboxDatabaseTest, FailedCommitRefusesLaterWrites) {
  int unused = -1;
  const pid_t pid = Fork(
      [&](int) {
        signal(SIGXFSZ, SIG_IGN);
        base::Result<std::shared_ptr<Database>> db = Database::Open(dir_);
        if (!db) return 2;
        base::Result<Bucket> bucket = (*db)->CreateBucketIfNotExists("b");
        if (!bucket) return 3;
        if (UpdateAndWait(**db, [&](WriteTxn& txn) { return txn.Put(*bucket, "a", "kept"); }))
          return 4;
        // Files of this process may not grow past 256 KiB from here on.
        const rlimit limit{256 << 10, 256 << 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        const std::string big(1 << 20, 'x');
        base::Error failed =
            UpdateAndWait(**db, [&](WriteTxn& txn) { return txn.Put(*bucket, "big", big); });
        if (!failed) return 6;
        base::Error refused =
            UpdateAndWait(**db, [&](WriteTxn& txn) { return txn.Put(*bucket, "b", "small"); });
        if (!refused || !base::Is(refused, failed)) return 7;
        if (refused.text().find("refuses writes after a failed commit") == std::string::npos)
          return 8;
        return 0;
      },
      &unused);
  close(unused);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::shared_ptr<Database> db = MustOpen();
  ASSERT_NE(db, nullptr);
  base::Result<Bucket> bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  std::vector<std::string> keys;
  EXPECT_FALSE(db->View([&](const ReadTxn& txn) {
    return txn.ForEach(*bucket,
                       [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

// A full disk fails a commit; from then on writes are refused at once, without touching the
// file, until space is freed, when writes are taken again by themselves (nothing else writes
// meanwhile). What was committed before stays; nothing that was refused appears.
TEST_F(OutboxDatabaseTest, FullDiskRefusesWritesUntilSpaceIsFreed) {
  std::string why;
  const std::unique_ptr<SmallDisk> disk = SmallDisk::Mount(dir_ + "/disk", 1 << 20, &why);
  if (!disk) GTEST_SKIP() << why;
  const std::string disk_dir = dir_ + "/disk";
  base::Result<std::shared_ptr<Database>> opened = Database::Open(disk_dir);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<Database> db = std::move(*opened);
  WriteStates states;
  states.Listen(*db);
  Commits commits;
  commits.Listen(*db);
  base::Result<Bucket> bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  const auto put = [&](const std::string& key, const std::string& value) {
    return UpdateAndWait(*db, [&](WriteTxn& txn) { return txn.Put(*bucket, key, value); });
  };
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(put("kept-" + std::to_string(i), "v"));
  EXPECT_FALSE(db->WriteRefusal());
  EXPECT_EQ(commits.committed(), std::vector<bool>(5, true));

  ASSERT_TRUE(disk->Fill());
  const std::string big(256 << 10, 'x');
  const base::Error failed = put("big", big);
  ASSERT_TRUE(failed);
  // The store's page writes: none at all, or a short one when a run of pages starts inside the
  // file (pages freed earlier) and goes on past its end.
  EXPECT_TRUE(failed.text() == std::strerror(ENOSPC) || failed.text() == std::strerror(EIO))
      << failed.text();
  const base::Error refusal = db->WriteRefusal();
  EXPECT_TRUE(base::Is(refusal, failed));
  EXPECT_EQ(refusal.text(), "outbox file refuses writes after a failed commit: " + failed.text());
  ASSERT_TRUE(states.WaitFor(1));
  // The failed commit is reported as one, after the five that went through.
  std::vector<bool> reported = commits.committed();
  ASSERT_GE(reported.size(), 6u);
  EXPECT_FALSE(reported[5]);

  // The next attempt is a second away: until then even a write that would fit is refused,
  // with the refusal's own error and without a wait.
  const auto start = std::chrono::steady_clock::now();
  const base::Error refused = put("refused", "small");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(refused, refusal);
  std::atomic<bool> async_refused{false};
  db->Update([&](WriteTxn& txn) { return txn.Put(*bucket, "refused-async", "small"); },
             [&](base::Error err) { async_refused = err == refusal; });

  disk->Free();
  ASSERT_TRUE(states.WaitFor(2)) << "writes were not taken again after the disk was freed";
  EXPECT_EQ(states.states(), (std::vector<WriteState>{WriteState::kRefused, WriteState::kTaken}));
  EXPECT_EQ(states.refusals()[0], refusal);
  EXPECT_FALSE(states.refusals()[1]);
  EXPECT_FALSE(db->WriteRefusal());
  EXPECT_TRUE(async_refused.load());
  EXPECT_FALSE(put("after", "v"));
  EXPECT_FALSE(put("big-after", big));
  // The retries while the disk was full failed; the one that healed the file committed, and so
  // did the writes after it. Every attempt was timed.
  reported = commits.committed();
  ASSERT_GE(reported.size(), 9u);
  EXPECT_EQ(std::vector<bool>(reported.end() - 3, reported.end()), std::vector<bool>(3, true));
  EXPECT_EQ(std::find(reported.begin() + 5, reported.end(), true), reported.end() - 3);
  EXPECT_EQ(commits.untimed(), 0);

  // On disk as the updates were answered, also for a process that opens the file anew.
  db.reset();
  opened = Database::Open(disk_dir);
  ASSERT_TRUE(opened) << opened.error().text();
  db = std::move(*opened);
  bucket = db->CreateBucketIfNotExists("b");
  ASSERT_TRUE(bucket);
  std::vector<std::string> keys;
  EXPECT_FALSE(db->View([&](const ReadTxn& txn) {
    return txn.ForEach(*bucket,
                       [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"after", "big-after", "kept-0", "kept-1", "kept-2",
                                            "kept-3", "kept-4"}));
  db.reset();
}

}  // namespace
}  // namespace tolldesk::database
