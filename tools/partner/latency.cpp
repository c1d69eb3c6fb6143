#include "tools/partner/latency.h"

#include <algorithm>

namespace tolldesk::tools::partner {

Latencies Summarize(std::vector<base::Duration> samples) {
  Latencies out;
  out.count = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](size_t percent) {
    // The ceiling of percent% of the count, as a position from 1.
    const size_t position = (percent * samples.size() + 99) / 100;
    return samples[std::max<size_t>(position, 1) - 1];
  };
  out.p50 = rank(50);
  out.p90 = rank(90);
  out.p99 = rank(99);
  out.max = samples.back();
  return out;
}

}  // namespace tolldesk::tools::partner
