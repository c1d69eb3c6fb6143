/*
 * Keeps bytes_ equal to the summed JSON sizes of the stored records: Put and Erase adjust both
 * under one lock.
 */
#include "services/publicator/repository/written_records.h"

#include <utility>

namespace tolldesk::publicator::repository {

WrittenRecords::Record WrittenRecords::Match(const std::string& key, std::string_view stored) {
  Record record;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    if (it == records_.end()) return nullptr;
    // Copied out so that a long JSON is compared without the lock; the shared pointer keeps the
    // record alive if Put or Erase drops it meanwhile.
    record = it->second;
  }
  if (record->json != stored) return nullptr;
  return record;
}

void WrittenRecords::Put(const std::string& key, Record record) {
  std::lock_guard lock(mu_);
  auto [it, added] = records_.try_emplace(key);
  if (!added) bytes_ -= it->second->json.size();
  bytes_ += record->json.size();
  it->second = std::move(record);
  // A record larger than max_bytes_ by itself empties the map too.
  if (bytes_ > max_bytes_) {
    records_.clear();
    bytes_ = 0;
  }
}

void WrittenRecords::Erase(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  bytes_ -= it->second->json.size();
  records_.erase(it);
}

}  // namespace tolldesk::publicator::repository
