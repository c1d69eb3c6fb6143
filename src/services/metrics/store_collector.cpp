/*
 * Takes one snapshot of the store client's connection statistics per gathering and appends three
 * single-sample families from it.
 */
#include "services/metrics/store_collector.h"

namespace tolldesk::metrics {

base::Error StoreCollector::Collect(std::vector<MetricFamily>& out) const {
  // The strong reference keeps the client alive until Collect returns. When the client is gone,
  // success with no families is returned, because an error would make the whole gathering
  // unusable.
  const std::shared_ptr<storage::Storager> store = store_.lock();
  if (store == nullptr) return {};
  const storage::ConnectionStats stats = store->connection_stats();
  out.push_back(MetricFamily{"tolldesk_store_connected",
                             "1 while the store answers the engine's exchanges.",
                             MetricType::kGauge,
                             {Sample{{}, stats.connected ? 1.0 : 0.0}}});
  out.push_back(MetricFamily{"tolldesk_store_reconnects_total",
                             "Times the store was reached again after it had been lost.",
                             MetricType::kCounter,
                             {Sample{{}, static_cast<double>(stats.reconnects)}}});
  out.push_back(MetricFamily{"tolldesk_store_failovers_total",
                             "Moves to another etcd member while the store stayed in reach.",
                             MetricType::kCounter,
                             {Sample{{}, static_cast<double>(stats.failovers)}}});
  return {};
}

}  // namespace tolldesk::metrics
