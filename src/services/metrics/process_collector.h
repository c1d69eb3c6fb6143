// The standard process metrics of a Linux process, read from /proc at each gathering:
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
//
// Thread-safety: Collect may run on any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class ProcessCollector : public Collector {
 public:
  // `proc_dir` is the process's directory under /proc ("/proc/self").
  explicit ProcessCollector(std::string proc_dir = "/proc/self") : dir_(std::move(proc_dir)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string dir_;
};

}  // namespace tolldesk::metrics
