// What the HTTP routes served: requests by route and status class
// ("tolldesk_http_requests_total") and how long their answers took
// ("tolldesk_http_request_duration_seconds", a histogram by route), recorded by a middleware.
//
// The route label is the path of the route as it was added, or "other" for a request no route
// served (answered 404, 405, 413 or 503 by the server), so the label never takes values from
// what clients send. Recording costs a hash look-up under a reader lock and a few relaxed
// atomic additions.
//
// Thread-safety: Observe and Collect may be called from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "http/message.h"
#include "services/metrics/latency_histogram.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class RequestMetrics : public Collector {
 public:
  // The instance registered in the default registry.
  static RequestMetrics& Default();

  void Observe(std::string_view route, int status, base::Duration elapsed);
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Series {
    std::array<std::atomic<uint64_t>, 5> by_class{};  // 1xx .. 5xx
    LatencyHistogram latency;
  };
  Series& series(std::string_view route);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::unique_ptr<Series>> routes_ ABSL_GUARDED_BY(mu_);
};

// Records every request the chain after it serves in RequestMetrics::Default().
http::Middleware RequestMetricsMiddleware();

}  // namespace tolldesk::metrics
