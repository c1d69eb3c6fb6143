// The outbox file's commits as metrics: how long one group commit takes, its sync to disk
// included ("tolldesk_outbox_commit_duration_seconds"), and the commits that failed
// ("tolldesk_outbox_commit_failures_total"; the outbox then refuses writes until one succeeds).
//
// The outbox's commit thread reports each attempt to Observe (database::Database::OnCommit).
//
// Thread-safety: Observe and Collect may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "services/metrics/latency_histogram.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class OutboxCommitMetrics : public Collector {
 public:
  // A synced commit takes a millisecond or two on a sound disk and tens on a busy one; the
  // bounds reach from well below that to the seconds of a disk in trouble.
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    2.5};

  void Observe(base::Duration elapsed, bool committed);
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  LatencyHistogram latency_{kBuckets};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace tolldesk::metrics
