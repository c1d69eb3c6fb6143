// The store connection as metrics, read from the store client when gathered: whether the
// engine (etcd or Redis, whichever is configured) reaches the store now
// ("tolldesk_store_connected"), how often it got the store back after losing it
// ("tolldesk_store_reconnects_total") and how often it moved to another member without losing
// it ("tolldesk_store_failovers_total").
//
// The collector holds the client weakly: a client that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "services/metrics/registry.h"
#include "storage/storage.h"

namespace tolldesk::metrics {

class StoreCollector : public Collector {
 public:
  explicit StoreCollector(std::weak_ptr<storage::Storager> store) : store_(std::move(store)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<storage::Storager> store_;
};

}  // namespace tolldesk::metrics
