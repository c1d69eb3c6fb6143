/*
 * Keeps per-route request counts and latencies and turns them into two metric families at
 * gathering. The middleware passes the route, the final status and the elapsed time to Observe,
 * which finds or creates the route's series and updates it after the map lock is released. Collect
 * likewise copies the series pointers under the lock and reads the numbers outside it. Both rely
 * on a series staying at its address: it lives on the heap and its map entry is not erased.
 */
#include "services/metrics/request_metrics.h"

#include <algorithm>
#include <utility>

#include "http/middleware.h"

namespace tolldesk::metrics {

namespace {

constexpr std::string_view kOther = "other";
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

RequestMetrics& RequestMetrics::Default() {
  static RequestMetrics* metrics = [] {
    auto shared = std::make_shared<RequestMetrics>();
    (void)DefaultRegistry().Register(shared);
    return shared.get();  // the registry keeps it for the life of the process
  }();
  return *metrics;
}

RequestMetrics::Series& RequestMetrics::series(std::string_view route) {
  if (route.empty()) route = kOther;
  const absl::string_view key(route.data(), route.size());
  {
    // Known routes take this shared path, so concurrent requests do not block each other here.
    absl::ReaderMutexLock lock(&mu_);
    if (auto it = routes_.find(key); it != routes_.end()) return *it->second;
  }
  absl::MutexLock lock(&mu_);
  // Another thread may have added the route between the two locks; the null check then keeps its
  // series and counts.
  auto& slot = routes_[key];
  if (slot == nullptr) slot = std::make_unique<Series>();
  return *slot;
}

void RequestMetrics::Observe(std::string_view route, int status, base::Duration elapsed) {
  Series& s = series(route);
  // Maps 404 to index 3 ("4xx"); a status of 0 is clamped to "1xx" and 700 to "5xx", so the index
  // stays within the array.
  const size_t cls = static_cast<size_t>(std::clamp(status / 100, 1, 5) - 1);
  s.by_class[cls].fetch_add(1, std::memory_order_relaxed);
  s.latency.Observe(elapsed);
}

base::Error RequestMetrics::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily requests{"tolldesk_http_requests_total",
                        "Requests answered, by route and status class.",
                        MetricType::kCounter,
                        {}};
  MetricFamily durations{"tolldesk_http_request_duration_seconds",
                         "Time from a request's arrival to its answer, by route.",
                         MetricType::kHistogram,
                         {}};
  std::vector<std::pair<std::string, const Series*>> routes;
  {
    absl::ReaderMutexLock lock(&mu_);
    for (const auto& [route, s] : routes_) routes.emplace_back(route, s.get());
  }
  // The registry leaves histogram samples in the order given here, so this sort fixes the order of
  // routes; the hash map has none.
  std::sort(routes.begin(), routes.end());
  for (const auto& [route, s] : routes) {
    for (size_t c = 0; c < kClasses.size(); ++c) {
      // Updates may run meanwhile, so a request can already be counted here while its latency is
      // still missing.
      const uint64_t n = s->by_class[c].load(std::memory_order_relaxed);
      if (n == 0) continue;
      requests.samples.push_back(Sample{
          {{"code_class", std::string(kClasses[c])}, {"route", route}}, static_cast<double>(n)});
    }
    s->latency.AppendTo(durations, {{"route", route}});
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));
  return {};
}

http::Middleware RequestMetricsMiddleware() {
  RequestMetrics* metrics = &RequestMetrics::Default();
  return [metrics](http::Handler next) -> http::Handler {
    return [metrics, next = std::move(next)](
               http::Request& request, http::ResponseWriter& writer) -> base::Async<base::Error> {
      const auto start = base::Clock::now();
      auto served = next(request, writer);
      base::Error err = co_await std::move(served);
      http::WriteError(err, writer);  // the status the client gets
      metrics->Observe(request.route, writer.status(), base::Clock::now() - start);
      co_return err;
    };
  };
}

}  // namespace tolldesk::metrics
