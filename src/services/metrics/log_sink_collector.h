// The log sinks that send lines elsewhere (Graylog, Loki) as metrics, one series per
// configured sink, read from the logger when gathered: lines that never left the process
// ("tolldesk_log_lines_dropped_total{sink}") and sends that failed
// ("tolldesk_log_send_errors_total{sink}": GELF datagrams, Loki batches). Without such a
// sink nothing is shown.
//
// The collector holds the logger weakly: a logger that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "clog/logger.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class LogSinkCollector : public Collector {
 public:
  explicit LogSinkCollector(std::weak_ptr<clog::Logger> logger) : logger_(std::move(logger)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<clog::Logger> logger_;
};

}  // namespace tolldesk::metrics
