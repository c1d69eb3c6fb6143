// How long one operation takes, as a Prometheus histogram of one series: a count per bucket,
// the sum and the count of the observations. Every latency histogram of the service is one of
// these, kept by whoever owns the series' labels.
//
// Recording is a bucket search over a dozen bounds and three relaxed atomic additions, with
// no lock and no allocation, so it may sit on a request's path.
//
// Thread-safety: Observe and AppendTo may be called from any number of threads at once; a
// gathering may see an observation in progress counted in part.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds: Prometheus' usual ones, for calls that take
  // milliseconds to seconds.
  static constexpr std::array<double, 11> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};

  // `bounds` ascending, in seconds; a last bucket without bound ("+Inf") is added.
  explicit LatencyHistogram(std::span<const double> bounds = kDefaultBuckets);
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Counts `elapsed` in the first bucket whose bound it does not exceed; a negative time
  // counts as zero.
  void Observe(base::Duration elapsed);

  // Appends the series to `family` (a histogram family): one "_bucket" sample per bound with
  // the cumulative count, labelled `labels` then "le", and "_sum" (seconds) and "_count"
  // labelled `labels`.
  void AppendTo(MetricFamily& family,
                const std::vector<std::pair<std::string, std::string>>& labels = {}) const;

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1: the last +Inf
  std::atomic<uint64_t> nanos_{0};
};

}  // namespace tolldesk::metrics
