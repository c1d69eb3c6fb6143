/*
 * Builds two families side by side from one pass over the logger's sinks, so both carry the same
 * "sink" labels. The logger is held strongly for the length of the call.
 */
#include "services/metrics/log_sink_collector.h"

#include <string>
#include <utility>

namespace tolldesk::metrics {

base::Error LogSinkCollector::Collect(std::vector<MetricFamily>& out) const {
  const std::shared_ptr<clog::Logger> logger = logger_.lock();
  // A logger that is gone is no error, since an error would fail the whole gathering.
  if (logger == nullptr) return {};
  MetricFamily dropped{"tolldesk_log_lines_dropped_total",
                       "Log lines that never left the process for the sink (its queue was full, "
                       "or it has no connection).",
                       MetricType::kCounter,
                       {}};
  MetricFamily errors{"tolldesk_log_send_errors_total",
                      "Sends to the sink that failed: GELF datagrams refused, Loki batches lost.",
                      MetricType::kCounter,
                      {}};
  for (const clog::SinkStats& sink : logger->sink_stats()) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"sink", std::string(sink.sink)}};
    dropped.samples.push_back(Sample{labels, static_cast<double>(sink.dropped)});
    errors.samples.push_back(Sample{labels, static_cast<double>(sink.send_errors)});
  }
  // Without sinks both families are appended with no samples; EncodeText then leaves them out of
  // the page.
  out.push_back(std::move(dropped));
  out.push_back(std::move(errors));
  return {};
}

}  // namespace tolldesk::metrics
