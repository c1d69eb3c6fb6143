/*
 * Keeps separate counts per bucket while observing and adds them up only when the series is
 * written out, so that an observation touches one bucket and the sum of nanoseconds.
 */
#include "services/metrics/latency_histogram.h"

#include <algorithm>
#include <chrono>

namespace tolldesk::metrics {

LatencyHistogram::LatencyHistogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void LatencyHistogram::Observe(base::Duration elapsed) {
  const int64_t nanos =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 0);
  const double seconds = static_cast<double>(nanos) / 1e9;
  // lower_bound finds the first bound not below the value, so a time equal to a bound belongs to
  // it. With the default bounds 7 ms gives index 1 (0.01), and 12 s gives index 11, the +Inf
  // bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  nanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

void LatencyHistogram::AppendTo(
    MetricFamily& family, const std::vector<std::pair<std::string, std::string>>& labels) const {
  uint64_t cumulative = 0;
  for (size_t b = 0; b <= bounds_.size(); ++b) {
    cumulative += buckets_[b].load(std::memory_order_relaxed);
    Sample sample{labels, static_cast<double>(cumulative), "_bucket"};
    sample.labels.emplace_back("le", b < bounds_.size() ? FormatValue(bounds_[b]) : "+Inf");
    family.samples.push_back(std::move(sample));
  }
  const double sum = static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9;
  family.samples.push_back(Sample{labels, sum, "_sum"});
  // Taken from the buckets just read, so "_count" equals the +Inf bucket even while observations
  // go on.
  family.samples.push_back(Sample{labels, static_cast<double>(cumulative), "_count"});
}

}  // namespace tolldesk::metrics
