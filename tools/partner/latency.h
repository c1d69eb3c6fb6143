// Latency percentiles of a run, by nearest rank: p50 is the smallest sample that at least half
// of the samples do not exceed.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstddef>
#include <vector>

#include "base/duration.h"

namespace tolldesk::tools::partner {

struct Latencies {
  size_t count = 0;  // all below are zero without samples
  base::Duration p50{};
  base::Duration p90{};
  base::Duration p99{};
  base::Duration max{};
};

Latencies Summarize(std::vector<base::Duration> samples);

}  // namespace tolldesk::tools::partner
