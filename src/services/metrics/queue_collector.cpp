/*
 * Reads the queue client's counters once per gathering and appends each as a family with a single
 * unlabelled sample. The client is held strongly while it is read, and one that is gone adds
 * nothing and causes no error.
 */
#include "services/metrics/queue_collector.h"

namespace tolldesk::metrics {

base::Error QueueCollector::Collect(std::vector<MetricFamily>& out) const {
  const std::shared_ptr<queue::Queuer> queue = queue_.lock();
  if (queue == nullptr) return {};
  // All three families come from this one reading, so the client is not asked again between them.
  const queue::QueueStats stats = queue->stats();
  out.push_back(MetricFamily{"tolldesk_queue_publishes_total",
                             "Messages handed to the queue for publication.",
                             MetricType::kCounter,
                             {Sample{{}, static_cast<double>(stats.publishes)}}});
  out.push_back(MetricFamily{"tolldesk_queue_publish_failures_total",
                             "Publications the queue client refused or could not deliver.",
                             MetricType::kCounter,
                             {Sample{{}, static_cast<double>(stats.publish_failures)}}});
  out.push_back(MetricFamily{"tolldesk_queue_reconnects_total",
                             "Connections to the queue made again after one was lost.",
                             MetricType::kCounter,
                             {Sample{{}, static_cast<double>(stats.reconnects)}}});
  return {};
}

}  // namespace tolldesk::metrics
