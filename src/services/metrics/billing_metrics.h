// The pricing calls to the billing service as metrics: calls by how they ended
// ("tolldesk_billing_calls_total{outcome}": ok, no_service, unavailable, timeout, cancelled,
// refused) and how long they took ("tolldesk_billing_call_duration_seconds", discovery
// included, whatever the outcome).
//
// The billing client reports each call to Observe (its CallObserver), which costs relaxed
// atomic additions on the request's path.
//
// Thread-safety: Observe and Collect may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "domain/billing/billing.h"
#include "services/metrics/latency_histogram.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class BillingMetrics : public Collector {
 public:
  void Observe(domain::billing::CallOutcome outcome, base::Duration elapsed);

  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::array<std::atomic<uint64_t>, domain::billing::kCallOutcomes> calls_{};
  LatencyHistogram latency_;
};

}  // namespace tolldesk::metrics
