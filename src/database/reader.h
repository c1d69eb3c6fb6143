// Read-only access to an outbox file that a running service may be writing at the same time,
// for tools that inspect it.
//
// The file is opened read-only and nothing in it is ever written. The service's exclusive lock
// on the data file is not taken, and not needed: the store's own lock file beside it ("-lock")
// coordinates readers with the writer, which keeps the pages of every registered reader's
// snapshot until that reader is done. A read transaction therefore sees one consistent state of
// the file however the service writes meanwhile; keep it short, since the writer cannot reuse
// those pages while it lasts.
//
// Thread-safety: one thread at a time. A process must not hold the same file open through a
// Database at the same time (the store forbids opening one file twice in a process).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/database.h"

namespace tolldesk::database {

// Open finds a file that the store did not write ("not a database file").
inline const base::Error ErrNotDatabase = base::Error::New("not a database file");
// OpenBucket finds no bucket of that name ("no such bucket").
inline const base::Error ErrNoBucket = base::Error::New("no such bucket");

class Reader {
 public:
  // Opens "<dir>/tolldesk.db" read-only. Fails with the operating system's error when the file
  // is missing or unreadable ("open <path>: no such file or directory"), with an error wrapping
  // ErrNotDatabase that says why when it is not a file of the store ("not a database file
  // (empty)"), or with the store's own error ("<path>: <store's text>").
  static base::Result<std::unique_ptr<Reader>> Open(std::string_view dir);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  const std::string& path() const { return path_; }

  // The bucket `name`; an error wrapping ErrNoBucket when the file has none of that name, or
  // the store's error.
  base::Result<Bucket> OpenBucket(std::string_view name);

  // Runs `fn` in a read transaction; returns its error, or the store's when the transaction
  // cannot start.
  base::Error View(const std::function<base::Error(const ReadTxn&)>& fn);

 private:
  Reader(std::string path, void* env) : path_(std::move(path)), env_(env) {}

  const std::string path_;
  void* const env_;  // MDB_env*
};

}  // namespace tolldesk::database
