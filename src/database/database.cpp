#include "database/database.h"

#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/line_output.h"

namespace tolldesk::database {

namespace {

// Enough for request bursts far beyond what the partners send, while a group still commits
// in a few milliseconds.
constexpr size_t kMaxGroup = 512;
// Read transactions of request threads and the worker at once; each holds a slot.
constexpr unsigned kMaxReaders = 256;
constexpr unsigned kMaxBuckets = 8;

// After a failed commit: the first wait before writes are tried again, and the longest, which
// bounds how long writes stay refused once the cause is gone.
constexpr base::Duration kFirstRetryWait = std::chrono::seconds(1);
constexpr base::Duration kLongestRetryWait = std::chrono::seconds(5);
// On a nearly full disk a commit that only reuses pages freed inside the file succeeds while
// the next one that must grow it fails. A failure this soon after writes were taken again
// goes on doubling the last wait instead of starting afresh, so that such a disk flips the
// write state (and its log lines) at most every few seconds.
constexpr base::Duration kSettledAfter = std::chrono::minutes(1);

// The key a probe writes and removes again in the file's main database, beside the buckets'
// own records; no bucket is named like it.
constexpr std::string_view kProbeKey = "\x01outbox write probe";

// One error for every MDB_PANIC, so that the write state can recognise it.
const base::Error& PanicError() {
  static const base::Error err = base::Error::New(mdb_strerror(MDB_PANIC));
  return err;
}

base::Error StoreError(int rc) {
  if (rc == MDB_PANIC) return PanicError();
  return base::Error::New(mdb_strerror(rc));
}

// "<op> <path>: no such file or directory": the operating system's error in the lower-case
// form of the service's other messages.
base::Error OsError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::New(std::string(op) + " " + path + ": " + base::ErrnoText(errnum));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

MDB_txn* Txn(void* txn) { return static_cast<MDB_txn*>(txn); }

// Exceptions of an update stay inside the database; they fail that update alone.
template <typename Fn>
base::Error Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  } catch (...) {
    return base::Error::New("unknown exception in database transaction");
  }
}

}  // namespace

// A queued update; the commit thread deletes it once its completion has run.
struct Database::Writer {
  UpdateFn fn;
  UpdateDone done;
  base::Error result;
};

base::Result<std::optional<std::string>> ReadTxn::Get(Bucket bucket, std::string_view key) const {
  MDB_val k = Val(key);
  MDB_val v;
  const int rc = mdb_get(Txn(txn_), bucket.dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return base::Fail(StoreError(rc));
  return std::optional<std::string>(std::string(View(v)));
}

base::Error ReadTxn::ForEach(
    Bucket bucket,
    const std::function<void(std::string_view key, std::string_view value)>& fn) const {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(Txn(txn_), bucket.dbi_, &cursor);
  if (rc != 0) return StoreError(rc);
  MDB_val k;
  MDB_val v;
  base::Error err;
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    err = Guarded([&] {
      fn(View(k), View(v));
      return base::Error();
    });
    if (err) break;
  }
  mdb_cursor_close(cursor);
  if (err) return err;
  if (rc != MDB_NOTFOUND) return StoreError(rc);
  return {};
}

base::Error WriteTxn::Put(Bucket bucket, std::string_view key, std::string_view value) {
  MDB_val k = Val(key);
  MDB_val v = Val(value);
  const int rc = mdb_put(Txn(txn_), bucket.dbi_, &k, &v, 0);
  return rc == 0 ? base::Error() : StoreError(rc);
}

base::Error WriteTxn::Delete(Bucket bucket, std::string_view key) {
  MDB_val k = Val(key);
  const int rc = mdb_del(Txn(txn_), bucket.dbi_, &k, nullptr);
  return rc == 0 || rc == MDB_NOTFOUND ? base::Error() : StoreError(rc);
}

base::Result<std::shared_ptr<Database>> Database::Open(std::string_view dir,
                                                       const Options& options) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;

  // The store's own lock file only coordinates readers and writers; it lets a second process
  // use the file at the same time. The outbox belongs to one service instance, so the data
  // file itself is locked exclusively.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OsError("open", path, errno));
  const auto deadline = base::Clock::now() + options.lock_timeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(OsError("flock", path, err));
    }
    const auto now = base::Clock::now();
    if (now >= deadline) {
      ::close(fd);
      return base::Fail(ErrTimeout);
    }
    // flock has no timed wait; a short poll bounded by the deadline is the portable way, and
    // it only runs once, at start-up.
    std::this_thread::sleep_for(
        std::min<base::Clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, options.map_size);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxBuckets);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  // MDB_NOTLS: transactions start and end on whatever thread serves the call. Commits keep the
  // store's default full sync, so a committed transaction is on disk when the commit returns.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    ::close(fd);
    return base::Fail(StoreError(rc));
  }
  return std::shared_ptr<Database>(new Database(std::move(path), fd, env));
}

Database::Database(std::string path, int lock_fd, void* env)
    : path_(std::move(path)), lock_fd_(lock_fd), env_(env) {
  commit_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "outbox-commit");
    CommitLoop();
  });
}

Database::~Database() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  commit_thread_.join();
  mdb_env_close(static_cast<MDB_env*>(env_));
  ::close(lock_fd_);
}

base::Result<Bucket> Database::CreateBucketIfNotExists(std::string_view name) {
  const std::string db_name(name);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, 0, &txn);
  if (rc != 0) return base::Fail(StoreError(rc));
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, db_name.c_str(), MDB_CREATE, &dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(StoreError(rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(StoreError(rc));
  return Bucket(dbi);
}

base::Error Database::View(const std::function<base::Error(const ReadTxn&)>& fn) {
  MDB_txn* txn = nullptr;
  const int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return StoreError(rc);
  const ReadTxn read(txn);
  base::Error err = Guarded([&] { return fn(read); });
  mdb_txn_abort(txn);
  return err;
}

void Database::Enqueue(Writer* writer) {
  std::lock_guard lock(mu_);
  writers_.push_back(writer);
  if (writers_.size() == 1) queued_.notify_one();
}

void Database::Update(UpdateFn fn, UpdateDone done) {
  auto writer = std::make_unique<Writer>();
  writer->fn = std::move(fn);
  writer->done = std::move(done);
  Enqueue(writer.release());
}

void Database::CommitLoop() {
  // The completions' and the state listener's log lines go out together once a group is
  // finished, unless a completion flushes them earlier.
  base::LineBatch log_lines;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto has_work = [&] { return stopping_ || !writers_.empty(); };
    if (refusal_ && !restart_needed_) {
      queued_.wait_until(lock, retry_at_, has_work);
    } else {
      queued_.wait(lock, has_work);
    }
    const bool attempt = !refusal_ || (!restart_needed_ && base::Clock::now() >= retry_at_);
    std::vector<Writer*> group;
    if (writers_.empty()) {
      // Stopping with every queued update finished; or an attempt is due with nothing queued.
      if (stopping_) return;
      if (!attempt) continue;
    } else {
      const size_t count = std::min(writers_.size(), kMaxGroup);
      group.assign(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(count));
      writers_.erase(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    const base::Error refusal = refusal_;
    lock.unlock();

    std::optional<base::Error> outcome;
    const base::Clock::time_point started = base::Clock::now();
    if (!attempt) {
      for (Writer* w : group) w->result = refusal;
    } else if (group.empty()) {
      outcome = CommitProbe();
    } else {
      outcome = CommitGroup(group);
    }
    const base::Duration elapsed = base::Clock::now() - started;

    lock.lock();
    std::optional<WriteState> changed;
    if (attempt) changed = Settle(outcome);
    const WriteStateListener listener = changed ? listener_ : nullptr;
    const std::shared_ptr<const CommitListener> commit_listener =
        attempt ? commit_listener_ : nullptr;
    const base::Error now_refused = refusal_;
    std::vector<Writer*> completions = std::move(group);
    if (completions.empty() && !listener && !commit_listener) continue;
    lock.unlock();
    if (commit_listener) {
      // No transaction that could start (nothing written) is a failed attempt too: the
      // group's updates all failed.
      const bool committed = outcome.has_value() && !*outcome;
      try {
        (*commit_listener)(elapsed, committed);
      } catch (...) {
        // Counting commits must never stop them.
      }
    }
    if (listener) {
      try {
        listener(*changed, now_refused);
      } catch (...) {
        // Nobody to report to; the writes go on regardless.
      }
    }
    for (Writer* w : completions) {
      const std::unique_ptr<Writer> owned(w);
      try {
        if (w->done) w->done(w->result);
      } catch (...) {
        // A completion has no one to report to; the others must still run.
      }
    }
    log_lines.Flush();
    lock.lock();
  }
}

std::optional<WriteState> Database::Settle(const std::optional<base::Error>& outcome) {
  if (!outcome) {
    // Nothing was tried: an attempt that was due stays due after the same wait.
    if (refusal_) retry_at_ = base::Clock::now() + retry_wait_;
    return std::nullopt;
  }
  const base::Error& commit_err = *outcome;
  const auto now = base::Clock::now();
  if (!commit_err) {
    if (!refusal_) return std::nullopt;
    refusal_ = {};
    taken_again_at_ = now;
    return WriteState::kTaken;
  }
  const bool was_refused = static_cast<bool>(refusal_);
  const bool was_restart_needed = restart_needed_;
  refusal_ = base::Error::Wrap("outbox file refuses writes after a failed commit", commit_err);
  // The store marks the environment after a failed write of its meta page, and from then on
  // fails every transaction with MDB_PANIC; only opening the file again clears it.
  if (base::Is(commit_err, PanicError())) restart_needed_ = true;
  const bool settled = !was_refused && (retry_wait_ == base::Duration::zero() ||
                                        now - taken_again_at_ >= kSettledAfter);
  retry_wait_ = settled ? kFirstRetryWait : std::min(2 * retry_wait_, kLongestRetryWait);
  retry_at_ = now + retry_wait_;
  if (restart_needed_ && !was_restart_needed) return WriteState::kRefusedUntilRestart;
  if (!was_refused) return WriteState::kRefused;
  return std::nullopt;
}

base::Error Database::WriteRefusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

void Database::OnWriteStateChange(WriteStateListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void Database::OnCommit(CommitListener listener) {
  std::lock_guard lock(mu_);
  commit_listener_ =
      listener ? std::make_shared<const CommitListener>(std::move(listener)) : nullptr;
}

std::optional<base::Error> Database::CommitGroup(const std::vector<Writer*>& group) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, 0, &txn);
  if (rc != 0) {
    base::Error err = StoreError(rc);
    for (Writer* w : group) w->result = err;
    // Nothing was written, and the next group may try again; unless the store gave up on the
    // environment, which no later transaction gets past.
    if (rc == MDB_PANIC) return err;
    return std::nullopt;
  }
  for (Writer* w : group) {
    // Each update in a transaction of its own inside the group's, so that a failed one is
    // rolled back without touching the others.
    MDB_txn* child = nullptr;
    rc = mdb_txn_begin(static_cast<MDB_env*>(env_), txn, 0, &child);
    if (rc != 0) {
      w->result = StoreError(rc);
      continue;
    }
    WriteTxn write(child);
    w->result = Guarded([&] { return w->fn(write); });
    if (w->result) {
      mdb_txn_abort(child);
      continue;
    }
    rc = mdb_txn_commit(child);
    if (rc != 0) w->result = StoreError(rc);
  }
  rc = mdb_txn_commit(txn);
  if (rc == 0) return base::Error();
  base::Error err = StoreError(rc);
  for (Writer* w : group) {
    if (!w->result) w->result = err;
  }
  return err;
}

std::optional<base::Error> Database::CommitProbe() {
  // A key put and removed again in one transaction still rewrites the pages on its way and the
  // meta page, so the commit goes through every write a group's commit makes.
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, 0, &txn);
  if (rc == MDB_PANIC) return StoreError(rc);
  if (rc != 0) return std::nullopt;
  MDB_dbi main = 0;
  rc = mdb_dbi_open(txn, nullptr, 0, &main);
  MDB_val key = Val(kProbeKey);
  MDB_val value = Val("");
  if (rc == 0) rc = mdb_put(txn, main, &key, &value, 0);
  if (rc == 0) rc = mdb_del(txn, main, &key, nullptr);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return std::nullopt;
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 ? base::Error() : StoreError(rc);
}

}  // namespace tolldesk::database
