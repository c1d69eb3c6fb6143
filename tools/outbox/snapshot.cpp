/*
 * Opens the database in a directory, finds its two buckets and copies their raw keys and values
 * within a single View, so that both sets come from the same moment. Decoding starts only after
 * the View has ended. Failing to open the file, find the main bucket or read ends the call with an
 * error, while a value that does not decode only leaves its error text in its own record. The path
 * is stored first because later errors are prefixed with it.
 */
#include "tools/outbox/snapshot.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/strings.h"
#include "database/reader.h"
#include "services/publicator/repository/repository.h"

namespace tolldesk::tools::outbox {

namespace {

// The cause stays attached, so base::Is can still match it behind the new text.
base::Error NotOutbox(const std::string& path, const base::Error& cause) {
  return base::Error::WithText(path + ": not an outbox file: " + cause.text(), cause);
}

}  // namespace

base::Result<Snapshot> ReadSnapshot(std::string_view dir) {
  base::Result<std::unique_ptr<database::Reader>> reader = database::Reader::Open(dir);
  if (!reader) {
    if (base::Is(reader.error(), database::ErrNotDatabase)) {
      std::string path(dir);
      // There is no reader to ask for its path yet, so it is put together here: "data" becomes
      // "data/", while "data/" and an empty directory stay as they are.
      if (!path.empty() && path.back() != '/') path += '/';
      return base::Fail(NotOutbox(path + std::string(database::kFileName), reader.error()));
    }
    return base::Fail(reader.error());
  }
  Snapshot snap;
  snap.path = (*reader)->path();
  base::Result<database::Bucket> bucket = (*reader)->OpenBucket(publicator::repository::kBucket);
  if (!bucket) {
    if (base::Is(bucket.error(), database::ErrNoBucket)) {
      return base::Fail(
          NotOutbox(snap.path,
                    base::Error::New("no bucket " + base::Quote(publicator::repository::kBucket))));
    }
    return base::Fail(base::Error::Wrap(snap.path, bucket.error()));
  }
  // A file written before records were set aside has no bucket for them.
  base::Result<database::Bucket> aside_bucket =
      (*reader)->OpenBucket(publicator::repository::kSetAsideBucket);
  // Only a missing bucket is tolerated; aside_bucket then keeps its error, and the View below
  // tests it before use.
  if (!aside_bucket && !base::Is(aside_bucket.error(), database::ErrNoBucket)) {
    return base::Fail(base::Error::Wrap(snap.path, aside_bucket.error()));
  }
  std::vector<std::pair<std::string, std::string>> aside_raw;
  snap.taken = base::Time::Now();
  base::Error err = (*reader)->View([&](const database::ReadTxn& txn) -> base::Error {
    base::Error visit = txn.ForEach(*bucket, [&](std::string_view key, std::string_view value) {
      Entry entry;
      entry.session = std::string(key);
      entry.value = std::string(value);
      snap.entries.push_back(std::move(entry));
    });
    // Without the second bucket, visit is empty here and the View ends as a success.
    if (visit || !aside_bucket) return visit;
    return txn.ForEach(*aside_bucket, [&](std::string_view key, std::string_view value) {
      aside_raw.emplace_back(key, value);
    });
  });
  if (err) return base::Fail(base::Error::Wrap(snap.path, err));
  for (const auto& [key, value] : aside_raw) {
    SetAside record;
    if (base::Error decode = publicator::repository::FromJson(value, record); decode) {
      // The whole record is replaced, so nothing half decoded remains in it. The session is the
      // key up to its first NUL byte, or the whole key when it has none.
      record = SetAside{key.substr(0, key.find('\0')),
                        {},
                        "set-aside entry does not decode: " + decode.text(),
                        value};
    }
    snap.set_aside.push_back(std::move(record));
  }
  for (Entry& entry : snap.entries) {
    domain::publicator::Data data;
    if (base::Error decode = domain::publicator::FromJson(entry.value, data); decode) {
      entry.error = decode.text();
    } else {
      entry.record = std::move(data);
    }
  }
  struct stat st {};
  // A failed stat leaves file_bytes at zero and does not fail the snapshot.
  if (::stat(snap.path.c_str(), &st) == 0) snap.file_bytes = static_cast<uint64_t>(st.st_size);
  return snap;
}

}  // namespace tolldesk::tools::outbox
