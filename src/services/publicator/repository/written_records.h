// The records this process last wrote to the outbox, by key, as written: a save whose key still
// holds exactly those bytes appends to them instead of decoding the stored record again.
//
// Only a byte-for-byte match counts, so an entry that is out of date (another save or a
// delivery wrote the key since) is never used, only wasted. Entries go with their records; past
// a total size the whole set is dropped and refilled by later saves.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/publicator/repository/encoded_record.h"

namespace tolldesk::publicator::repository {

class WrittenRecords {
 public:
  explicit WrittenRecords(size_t max_bytes = 32 << 20) : max_bytes_(max_bytes) {}

  using Record = std::shared_ptr<const EncodedRecord>;

  // The record written under `key` when the key still holds `stored`.
  Record Match(const std::string& key, std::string_view stored);
  void Put(const std::string& key, Record record);
  void Erase(const std::string& key);

 private:
  const size_t max_bytes_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
  size_t bytes_ = 0;                                 // guarded by mu_
};

}  // namespace tolldesk::publicator::repository
