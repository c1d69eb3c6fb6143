// The outbox and its delivery as metrics, read from the publication use case when gathered:
// what waits (sessions, payments, the age of the oldest payment, whether writes are refused)
// and what the delivery worker has done (passes, sessions and payments delivered, failures by
// kind).
//
// The collector holds the use case weakly: a use case that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "services/metrics/registry.h"
#include "services/publicator/usecase/usecase.h"

namespace tolldesk::metrics {

class DeliveryCollector : public Collector {
 public:
  explicit DeliveryCollector(std::weak_ptr<publicator::usecase::Usecase> usecase)
      : usecase_(std::move(usecase)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<publicator::usecase::Usecase> usecase_;
};

}  // namespace tolldesk::metrics
