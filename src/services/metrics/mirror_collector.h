// The local mirror of the store as metrics, one series per mirrored prefix (a fixed, configured
// set), read from the prefix cache when gathered: whether the prefix is online (loaded whole
// and following its changes), the keys it holds, the loads completed, and the seconds since it
// last took a change ("tolldesk_mirror_*{prefix}").
//
// The collector holds the cache weakly: a cache that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "services/metrics/registry.h"
#include "storage/storage.h"

namespace tolldesk::metrics {

class MirrorCollector : public Collector {
 public:
  explicit MirrorCollector(std::weak_ptr<storage::Cacher> cache) : cache_(std::move(cache)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<storage::Cacher> cache_;
};

}  // namespace tolldesk::metrics
