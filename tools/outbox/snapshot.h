// One consistent reading of an outbox file: every record waiting in it, as stored and decoded,
// and the records set aside beside them.
//
// The file is read through database::Reader, so it may be read while the service runs and
// writes it; the records are copied out in one short read transaction and decoded afterwards
// by the outbox's own decoder. A record that does not decode is kept with its error: the
// service skips such a record on every delivery pass and never removes it, so it is exactly
// what someone inspecting the outbox needs to see.
//
// Thread-safety: plain values and a function without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "domain/publicator/publicator.h"
#include "services/publicator/repository/set_aside.h"

namespace tolldesk::tools::outbox {

// One key of the outbox bucket.
struct Entry {
  std::string session;  // the key: the session's identifier
  std::string value;    // the stored bytes
  // The decoded record; empty when the value does not decode, and then `error` says why.
  std::optional<domain::publicator::Data> record;
  std::string error;
};

// A record the service set aside: it did not decode when a save came for its session. One
// whose own form does not read has its session (from the key), the error and the stored bytes.
using SetAside = publicator::repository::SetAside;

struct Snapshot {
  std::string path;                 // the file read
  uint64_t file_bytes = 0;          // its size on disk
  base::Time taken;                 // when it was read
  std::vector<Entry> entries;       // in ascending key order, as the service delivers them
  std::vector<SetAside> set_aside;  // by session, then in the order they were set aside
};

// Reads "<dir>/tolldesk.db". Fails with the operating system's error when the file is missing
// ("open <path>: no such file or directory"), with "<path>: not an outbox file: <why>" when the
// file is not the store's or holds no outbox bucket, or with the store's error.
base::Result<Snapshot> ReadSnapshot(std::string_view dir);

}  // namespace tolldesk::tools::outbox
