/*
 * Recalls answer from the list kept by the latest Remember, under one mutex that also guards the
 * once-per-outage warning flag.
 */
#include "storage/services_memory.h"

#include "clog/clog.h"

namespace storage {

void ServicesMemory::Remember(const std::vector<Service>& records) {
  std::lock_guard lock(mu_);
  last_ = records;
  recalled_ = false;
}

base::Result<std::vector<Service>> ServicesMemory::Recall(const base::Context& ctx,
                                                          const base::Error& err, bool offline) {
  bool first = false;
  std::vector<Service> records;
  {
    std::lock_guard lock(mu_);
    // A remembered empty list still counts as a successful read and is returned.
    if (!offline || !last_) return base::Fail(err);
    first = !recalled_;
    recalled_ = true;
    records = *last_;
  }
  if (first) {
    // Logged after the lock is released, so it delays no other caller.
    clog::Entry(ctx)
        .WithField("func", "storage.GetServices")
        .Warnf(
            "store is offline ({}): services are found in the records of the last successful read",
            err.text());
  }
  return records;
}

}  // namespace storage
