/*
 * Builds four families in one pass over the cache's prefixes, each prefix adding one sample to
 * each family under the same "prefix" label. The cache is locked first and held until the return;
 * if it is gone, nothing is appended and the call still succeeds.
 */
#include "services/metrics/mirror_collector.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tolldesk::metrics {

base::Error MirrorCollector::Collect(std::vector<MetricFamily>& out) const {
  const std::shared_ptr<storage::Cacher> cache = cache_.lock();
  if (cache == nullptr) return {};
  MetricFamily online{"tolldesk_mirror_online",
                      "1 while the prefix is loaded whole and follows the store's changes.",
                      MetricType::kGauge,
                      {}};
  MetricFamily keys{
      "tolldesk_mirror_keys", "Keys the mirror of the prefix holds.", MetricType::kGauge, {}};
  MetricFamily loads{"tolldesk_mirror_loads_total",
                     "Loads of the prefix that completed.",
                     MetricType::kCounter,
                     {}};
  MetricFamily age{"tolldesk_mirror_last_event_age_seconds",
                   "Time since the mirror of the prefix last took a change (since the start "
                   "before the first).",
                   MetricType::kGauge,
                   {}};
  // One reading of the clock serves all prefixes, so their ages can be compared with each other.
  const auto now = base::Clock::now();
  for (const storage::PrefixStats& p : cache->prefix_stats()) {
    const std::vector<std::pair<std::string, std::string>> labels = {{"prefix", p.prefix}};
    online.samples.push_back(Sample{labels, p.online ? 1.0 : 0.0});
    keys.samples.push_back(Sample{labels, static_cast<double>(p.keys)});
    loads.samples.push_back(Sample{labels, static_cast<double>(p.loads)});
    // The statistics are read after the clock, so a change may be stamped later than `now`. A
    // difference of -2 ms, say, is shown as 0 rather than as a negative age.
    const base::Duration since =
        std::max<base::Duration>(now - p.last_event, base::Duration::zero());
    age.samples.push_back(Sample{labels, std::chrono::duration<double>(since).count()});
  }
  out.push_back(std::move(online));
  out.push_back(std::move(keys));
  out.push_back(std::move(loads));
  out.push_back(std::move(age));
  return {};
}

}  // namespace tolldesk::metrics
