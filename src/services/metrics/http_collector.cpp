/*
 * Turns one reading of the HTTP layer's process-wide counts into six metric families, each with a
 * single unlabelled sample, appended to the caller's list.
 */
#include "services/metrics/http_collector.h"

#include "http/server.h"

namespace tolldesk::metrics {

base::Error HttpCollector::Collect(std::vector<MetricFamily>& out) const {
  // Read once into a local copy, so all six families come from the same call.
  const http::ServerStats s = http::ProcessStats();
  auto add = [&out](const char* name, const char* help, MetricType type, uint64_t value) {
    // The empty label list gives one series per name; the double holds counts exactly up to 2^53
    // (9007199254740992) and rounds beyond.
    out.push_back(MetricFamily{name, help, type, {Sample{{}, static_cast<double>(value)}}});
  };
  add("tolldesk_http_connections", "HTTP connections open.", MetricType::kGauge, s.connections);
  add("tolldesk_http_connections_refused_total",
      "HTTP connections answered 503 and closed because too many were open.", MetricType::kCounter,
      s.refused_connections);
  // A gauge, like the open connections, because held bytes fall again when released; the "_total"
  // families are counters.
  add("tolldesk_http_body_bytes_held", "Bytes of request bodies held by HTTP connections.",
      MetricType::kGauge, s.body_bytes_held);
  add("tolldesk_http_bodies_refused_total",
      "HTTP requests answered 503 because their body did not fit the bytes held at once.",
      MetricType::kCounter, s.refused_bodies);
  add("tolldesk_http_tls_handshakes_failed_total",
      "TLS connections closed because the client did not complete a handshake the server takes "
      "(an old protocol, a certificate that does not verify, silence).",
      MetricType::kCounter, s.failed_handshakes);
  add("tolldesk_http_faults_total",
      "Exceptions caught while serving HTTP; each ended only its connection or request.",
      MetricType::kCounter, s.faults);
  return {};
}

}  // namespace tolldesk::metrics
