// The outbox file store: one record per session in the bucket "unpublished_data" of the
// database file, as the JSON form of Data under the session identifier.
//
// Save merges: the payments and additions of a session's new record are appended to the one
// already stored, in the same write transaction, so a second report for a session never
// replaces an undelivered first one. A payment whose UIN waits already with the same amount is
// a partner's retry and is not appended again (the same UIN with another amount fails the save,
// see domain::session::WithoutRetries). Writes ride the database's group commit, so a Save is
// on disk when it completes however many requests save at once; the saver resumes on its own
// executor, and the commit thread does nothing for it but the write and the commit. The merge
// is worked out by the saver, from the record as stored then; only when another save or a
// delivery changed that record in between is it worked out again on the commit thread, where
// the record that save wrote is known from its write on, so saves of one session that meet in
// one group append to each other without decoding.
//
// A save for a session whose stored value does not decode (nothing could deliver it) moves that
// value to the bucket "set_aside_data" (see set_aside.h) in the same write transaction and
// stores the new change as a fresh record; it logs that once. Nothing else is ever removed but
// what a delivery handed over.
//
// Thread-safety: all operations may be called from any number of threads at once; the database
// serialises the writes and gives every read a consistent snapshot, so no lock is taken here.
// A save's commit uses the repository on the database's commit thread: the repository must
// outlive the saves it has queued.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clog/clog.h"
#include "database/database.h"
#include "domain/publicator/publicator.h"
#include "services/publicator/repository/set_aside.h"
#include "services/publicator/repository/written_records.h"

namespace tolldesk::publicator::repository {

inline constexpr std::string_view kBucket = "unpublished_data";

class Repository final : public domain::publicator::Outbox {
 public:
  // Use New.
  Repository(std::shared_ptr<database::Database> db, database::Bucket bucket,
             database::Bucket set_aside, clog::LogEntry log);

  // "session ID is empty"; "session data marshal error: %w" for a record whose JSON form would
  // not read back (nothing is written); "session data store error: %w".
  base::Async<base::Error> Save(const domain::publicator::Data& data) override;
  // Every decodable record in ascending key order; a value that does not decode is logged with
  // "unmarshal session %q data error: %s" and skipped. The read transaction's error unchanged.
  base::Result<std::vector<domain::publicator::Data>> Get() override;
  // A key that is not there is no error; "delete session data error: %w".
  base::Async<base::Error> Delete(std::string_view session_id) override;
  base::Async<base::Error> DeleteDelivered(const domain::publicator::Data& delivered) override;
  // The database's refusal, unchanged.
  base::Error WriteRefusal() const override;

 private:
  struct Merged;
  // `data` appended to `stored` (the value under its key, if any), as the record to store.
  Merged Merge(const std::optional<std::string>& stored, const domain::publicator::Data& data);

  std::shared_ptr<database::Database> db_;
  const database::Bucket bucket_;
  const database::Bucket set_aside_;  // records that did not decode when a save came (SetAside)
  const clog::LogEntry log_;          // the service's logger: the repository has no request context
  WrittenRecords written_;
};

// Creates the buckets when missing; fails with `create bucket "unpublished_data" error: %w` (or
// "set_aside_data").
// Lines are logged through the entry that `ctx` carries.
base::Result<std::shared_ptr<Repository>> New(const base::Context& ctx,
                                              std::shared_ptr<database::Database> db);

}  // namespace tolldesk::publicator::repository
