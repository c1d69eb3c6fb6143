// The outbox and its delivery as metrics, read from the delivery's report when gathered:
// what waits (sessions, payments, the age of the oldest payment, whether writes are refused)
// and what the delivery worker has done (passes, sessions and payments delivered, failures by
// kind).
//
// The collector holds the report weakly: a report that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "domain/publicator/publicator.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class DeliveryCollector : public Collector {
 public:
  explicit DeliveryCollector(std::weak_ptr<domain::publicator::DeliveryReport> report)
      : report_(std::move(report)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<domain::publicator::DeliveryReport> report_;
};

}  // namespace tolldesk::metrics
