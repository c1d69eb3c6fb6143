/*
 * Counts pricing calls by outcome, records how long they took, and turns both into metric families
 * when collected. Observe updates the counter and the histogram one after the other, not as one
 * step, so a collection at the same moment may find their totals one call apart.
 */
#include "services/metrics/billing_metrics.h"

#include <string>
#include <string_view>
#include <utility>

namespace tolldesk::metrics {

namespace {

using domain::billing::CallOutcome;

std::string_view OutcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kOk: return "ok";
    case CallOutcome::kNoService: return "no_service";
    case CallOutcome::kUnavailable: return "unavailable";
    case CallOutcome::kTimeout: return "timeout";
    case CallOutcome::kCancelled: return "cancelled";
    case CallOutcome::kRefused: return "refused";
  }
  return "other";
}

}  // namespace

void BillingMetrics::Observe(CallOutcome outcome, base::Duration elapsed) {
  // The outcome's number is the index, so the enumerators must run from 0 to kCallOutcomes - 1.
  // Relaxed order is enough, as no other data is published through the counter.
  calls_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  latency_.Observe(elapsed);
}

base::Error BillingMetrics::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily calls{"tolldesk_billing_calls_total",
                     "Pricing calls to the billing service, by how they ended.",
                     MetricType::kCounter,
                     {}};
  // Outcomes that have not occurred yet get a sample too, with the value 0.
  for (size_t i = 0; i < calls_.size(); ++i) {
    const std::string outcome(OutcomeName(static_cast<CallOutcome>(i)));
    calls.samples.push_back(Sample{{{"outcome", outcome}},
                                   static_cast<double>(calls_[i].load(std::memory_order_relaxed))});
  }
  MetricFamily durations{"tolldesk_billing_call_duration_seconds",
                         "Time of a pricing call, from the discovery of the billing service to "
                         "its answer or failure.",
                         MetricType::kHistogram,
                         {}};
  latency_.AppendTo(durations);
  out.push_back(std::move(calls));
  out.push_back(std::move(durations));
  return {};
}

}  // namespace tolldesk::metrics
