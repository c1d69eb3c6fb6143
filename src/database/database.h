// The outbox file: one LMDB environment in "<dir>/tolldesk.db", held under an exclusive file
// lock for as long as it is open, with named buckets of ordered byte-string keys.
//
// Writes are grouped: updates from many threads queue up, the database's commit thread runs
// every queued update in one write transaction and commits it with one sync, and each update's
// completion is called after the commit that carried it.
// An update that fails is rolled back alone (each runs in a nested transaction), so it never
// spoils the others of its group.
//
// When a commit fails, the database refuses writes: a store that went on as if nothing had
// happened would report payments as kept while the disk is full or failing. The failed
// transaction is rolled back whole, so the file still holds exactly what earlier commits
// promised, and once the cause is gone (space freed) later commits are as durable as ever.
// So the refusal heals: between attempts every queued update is refused at once, and after a
// back-off (1 s, doubling up to 5 s) the commit thread tries for real again, with the next
// queued group or, when nothing is queued, with a commit of its own that leaves no record, so
// that the file heals even while no one writes. The first commit that succeeds ends the
// refusal. A disk that is nearly full lets small commits through (into pages freed inside the
// file) and fails those that must grow it; such a disk flips between the two states, and the
// back-off keeps growing across those flips rather than starting afresh each time. Only when
// the store itself declares the environment unusable (a failed write of its meta page, after
// which every transaction, reads included, fails with MDB_PANIC) are writes refused until the
// process restarts.
//
// Thread-safety: all operations may be called from any number of threads at once. A process
// must not use a Database across fork(); the lock's descriptor is close-on-exec and a child
// opens its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tolldesk::database {

// The name of the file inside the data directory.
inline constexpr std::string_view kFileName = "tolldesk.db";

// Open gives up with this error ("timeout") when another process holds the file longer than the
// lock wait.
inline const base::Error ErrTimeout = base::Error::New("timeout");

// A named database inside the file. Cheap to copy; valid while its Database is open.
class Bucket {
 public:
  Bucket() = default;

 private:
  friend class Database;
  friend class Reader;
  friend class ReadTxn;
  friend class WriteTxn;
  explicit Bucket(unsigned int dbi) : dbi_(dbi) {}
  unsigned int dbi_ = 0;
};

// A consistent snapshot of the file; only valid during the View or Update call that passed it.
class ReadTxn {
 public:
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  // The value under `key`, nullopt when there is none.
  base::Result<std::optional<std::string>> Get(Bucket bucket, std::string_view key) const;
  // Calls `fn` for every key in ascending byte order; the views are valid during the call only.
  base::Error ForEach(
      Bucket bucket,
      const std::function<void(std::string_view key, std::string_view value)>& fn) const;

 protected:
  friend class Database;
  friend class Reader;
  explicit ReadTxn(void* txn) : txn_(txn) {}
  void* txn_;  // MDB_txn*
};

// A write transaction (one update of a group); only valid during the Update call that passed it.
class WriteTxn : public ReadTxn {
 public:
  base::Error Put(Bucket bucket, std::string_view key, std::string_view value);
  // Removing a key that is not there succeeds.
  base::Error Delete(Bucket bucket, std::string_view key);

 private:
  friend class Database;
  using ReadTxn::ReadTxn;
};

struct Options {
  // Upper bound of the file size; the file only takes what it holds.
  size_t map_size = size_t{1} << 30;
  // How long Open waits for a lock that another process holds.
  base::Duration lock_timeout = std::chrono::seconds(3);
};

// Whether the file takes writes; the commit thread reports each change (OnWriteStateChange).
enum class WriteState {
  kTaken,
  // A commit failed: writes are refused, and retried after a back-off.
  kRefused,
  // The store declared the environment unusable: writes (and reads) fail until the process
  // opens the file again. No more attempts are made.
  kRefusedUntilRestart,
};

class Database {
 public:
  // Opens "<dir>/tolldesk.db", creating it with mode 0600 when missing. Fails with the
  // operating system's error when the directory is missing or not writable ("open <path>: no
  // such file or directory"), with ErrTimeout when another process holds the file, or with the
  // store's own error.
  static base::Result<std::shared_ptr<Database>> Open(std::string_view dir,
                                                      const Options& options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Commits the updates still queued (or refuses them while writes are refused), calls their
  // completions, then closes the file and releases the lock. No Update may be in progress.
  ~Database();

  const std::string& path() const { return path_; }

  // The bucket `name`, created in its own write transaction when missing.
  base::Result<Bucket> CreateBucketIfNotExists(std::string_view name);

  // Runs `fn` in a read transaction; returns its error, or the store's when the transaction
  // cannot start.
  base::Error View(const std::function<base::Error(const ReadTxn&)>& fn);

  using UpdateFn = std::function<base::Error(WriteTxn&)>;
  using UpdateDone = std::function<void(base::Error)>;

  // Runs `fn` in a write transaction that it may share with concurrent callers, and returns at
  // once; `done` is called on the commit thread once that transaction is committed and synced to
  // disk. When `fn` fails, its changes are rolled back and `done` gets its error; when the
  // commit fails, `done` of every update of the group gets the error, and updates are refused
  // from then on (without running `fn`) with WriteRefusal's error until a later attempt commits.
  // Completions run one after another, so they must be short and must not block; they may queue
  // further updates.
  void Update(UpdateFn fn, UpdateDone done);

  // Empty while writes are taken; otherwise the error that refused updates get now, "outbox
  // file refuses writes after a failed commit: <the store's error>", which wraps the error of
  // the last failed commit. Never blocks for longer than a queue operation.
  base::Error WriteRefusal() const;

  using WriteStateListener = std::function<void(WriteState state, const base::Error& refusal)>;
  // `listener` is called on the commit thread once for each change of the write state, with
  // WriteRefusal's error at that moment (empty for kTaken); it replaces an earlier one. It
  // must be short and must not wait for an update.
  void OnWriteStateChange(WriteStateListener listener);

  using CommitListener = std::function<void(base::Duration elapsed, bool committed)>;
  // `listener` is called on the commit thread after every attempt at a commit (a group's, or
  // the write a refusal retries with when nothing is queued): how long the write transaction
  // took from its start to its synced commit, and whether it committed. It replaces an earlier
  // one, and must be short.
  void OnCommit(CommitListener listener);

 private:
  struct Writer;
  Database(std::string path, int lock_fd, void* env);
  void Enqueue(Writer* writer);
  // The commit thread: takes the queued updates in groups, commits them and finishes them.
  void CommitLoop();
  // Writes and commits one group. Called without mu_. Returns the commit's outcome: the
  // empty error when it committed, its error when it failed, nullopt when no transaction
  // could start (nothing was written; each update got the store's error).
  std::optional<base::Error> CommitGroup(const std::vector<Writer*>& group);
  // A commit that writes pages without leaving a record, for an attempt with nothing queued.
  // Called without mu_; the outcome as CommitGroup's.
  std::optional<base::Error> CommitProbe();
  // Takes the outcome of an attempt into the write state. Called with mu_ held; returns the
  // state to report when it changed.
  std::optional<WriteState> Settle(const std::optional<base::Error>& outcome);

  const std::string path_;
  const int lock_fd_;
  void* const env_;  // MDB_env*

  mutable std::mutex mu_;
  std::condition_variable queued_;  // writers_ became non-empty, or stopping_
  std::deque<Writer*> writers_;     // guarded by mu_; in arrival order
  // The write state, guarded by mu_: the error refused updates get (empty while writes are
  // taken), whether the store gave up on the environment, when and after how long a wait the
  // next attempt comes (the wait is kept after writes are taken again, for a failure soon
  // after), and when writes were last taken again.
  base::Error refusal_;
  bool restart_needed_ = false;
  std::chrono::steady_clock::time_point retry_at_;
  base::Duration retry_wait_{};
  std::chrono::steady_clock::time_point taken_again_at_;
  WriteStateListener listener_;  // guarded by mu_
  // Guarded by mu_; shared so that the commit thread takes it without a copy of the function.
  std::shared_ptr<const CommitListener> commit_listener_;
  bool stopping_ = false;      // guarded by mu_
  std::thread commit_thread_;  // last: starts once the rest is built
};

}  // namespace tolldesk::database
