/*
 * Records every commit attempt in a histogram and counts the failed ones apart, both without a
 * lock, so that a gathering does not hold up the thread that commits.
 */
#include "services/metrics/outbox_commit_metrics.h"

#include <utility>

namespace tolldesk::metrics {

void OutboxCommitMetrics::Observe(base::Duration elapsed, bool committed) {
  // Failed attempts are timed too, so the histogram's "_count" is the number of all attempts and
  // the failures are a part of it.
  latency_.Observe(elapsed);
  if (!committed) failures_.fetch_add(1, std::memory_order_relaxed);
}

base::Error OutboxCommitMetrics::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily durations{"tolldesk_outbox_commit_duration_seconds",
                         "Time of one group commit of the outbox file, its sync included.",
                         MetricType::kHistogram,
                         {}};
  latency_.AppendTo(durations);
  out.push_back(std::move(durations));
  out.push_back(
      MetricFamily{"tolldesk_outbox_commit_failures_total",
                   "Commits of the outbox file that failed; writes are refused until one succeeds.",
                   MetricType::kCounter,
                   {Sample{{}, static_cast<double>(failures_.load(std::memory_order_relaxed))}}});
  return {};
}

}  // namespace tolldesk::metrics
