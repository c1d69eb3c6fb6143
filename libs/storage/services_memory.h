// The service records of the last successful discovery read, for the reads that find the store
// offline: pricing and delivery go on with the services registered a moment ago instead of
// stopping while the store is away. A read of the store stays the first choice every time.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/sd.h"

namespace storage {

class ServicesMemory {
 public:
  // Keeps `records`, a whole read before any filter, as the last successful one; ends an outage.
  void Remember(const std::vector<Service>& records);
  // After a read that failed with `err`: the remembered records when `offline` and a read
  // succeeded before, otherwise `err`. The first recall of an outage is logged as a warning
  // through `ctx`'s entry, the others are not.
  base::Result<std::vector<Service>> Recall(const base::Context& ctx, const base::Error& err,
                                            bool offline);

 private:
  std::mutex mu_;
  std::optional<std::vector<Service>> last_;  // guarded by mu_
  bool recalled_ = false;                     // in this outage; guarded by mu_
};

}  // namespace storage
