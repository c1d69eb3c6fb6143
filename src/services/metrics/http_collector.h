// The HTTP servers' own counts as metrics: connections open and refused, request bodies held
// and refused, and faults (exceptions caught while serving, each of which ended only its
// connection or request). They sum every server of the process.
#pragma once

#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class HttpCollector : public Collector {
 public:
  base::Error Collect(std::vector<MetricFamily>& out) const override;
};

}  // namespace tolldesk::metrics
