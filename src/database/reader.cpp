#include "database/reader.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

namespace tolldesk::database {

namespace {

// Named databases a file of the service may hold; the handles of the ones a reader opens.
constexpr unsigned kMaxBuckets = 8;

// Where a file of the store says what it is: its first page begins with a 16-byte page header,
// followed by the meta record, whose first field is the magic number.
constexpr size_t kMagicOffset = 16;
constexpr uint32_t kMagic = 0xBEEFC0DE;

base::Error OsError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::New(std::string(op) + " " + path + ": " + base::ErrnoText(errnum));
}

base::Error NotDatabase(std::string_view why) {
  return base::Error::WithText(ErrNotDatabase.text() + " (" + std::string(why) + ")",
                               ErrNotDatabase);
}

// Whether `path` is a regular file that begins as the store's files do. The store creates its
// lock file beside a file before it reads the file's header, so a file that is not the store's
// would be left with a stray lock file if the store were asked first.
base::Error CheckHeader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotDatabase("not a regular file");
  }
  unsigned char head[kMagicOffset + sizeof(uint32_t)];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) return OsError("read", path, err);
  if (n == 0) return NotDatabase("empty");
  uint32_t magic = 0;
  if (static_cast<size_t>(n) == sizeof head) std::memcpy(&magic, head + kMagicOffset, sizeof magic);
  if (magic != kMagic) return NotDatabase("unknown header");
  return {};
}

base::Error StoreError(int rc) { return base::Error::New(mdb_strerror(rc)); }

}  // namespace

base::Result<std::unique_ptr<Reader>> Reader::Open(std::string_view dir) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  if (base::Error err = CheckHeader(path); err) return base::Fail(err);

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxBuckets);
  // No map size is set: the store then maps what the file's writer declared, so every page of
  // a snapshot is within reach however the file grew.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH)
      return base::Fail(NotDatabase(mdb_strerror(rc)));
    return base::Fail(base::Error::Wrap(path, StoreError(rc)));
  }
  return std::unique_ptr<Reader>(new Reader(std::move(path), env));
}

Reader::~Reader() { mdb_env_close(static_cast<MDB_env*>(env_)); }

base::Result<Bucket> Reader::OpenBucket(std::string_view name) {
  const std::string db_name(name);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return base::Fail(StoreError(rc));
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, db_name.c_str(), 0, &dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return base::Fail(base::Error::Wrap(db_name, ErrNoBucket));
    return base::Fail(StoreError(rc));
  }
  // Committing keeps the handle open for the transactions that follow.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(StoreError(rc));
  return Bucket(dbi);
}

base::Error Reader::View(const std::function<base::Error(const ReadTxn&)>& fn) {
  MDB_txn* txn = nullptr;
  const int rc = mdb_txn_begin(static_cast<MDB_env*>(env_), nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return StoreError(rc);
  const ReadTxn read(txn);
  base::Error err;
  try {
    err = fn(read);
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
  }
  mdb_txn_abort(txn);
  return err;
}

}  // namespace tolldesk::database
