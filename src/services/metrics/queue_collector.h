// The message queue client as metrics, read from it when gathered, for whichever backend
// (NATS or Redis) is configured: publications ("tolldesk_queue_publishes_total"), the ones that
// failed ("tolldesk_queue_publish_failures_total") and connections made again after one was
// lost ("tolldesk_queue_reconnects_total").
//
// The collector holds the client weakly: a client that is gone shows nothing.
//
// Thread-safety: Collect may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "queue/queue.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class QueueCollector : public Collector {
 public:
  explicit QueueCollector(std::weak_ptr<queue::Queuer> queue) : queue_(std::move(queue)) {}
  base::Error Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::weak_ptr<queue::Queuer> queue_;
};

}  // namespace tolldesk::metrics
