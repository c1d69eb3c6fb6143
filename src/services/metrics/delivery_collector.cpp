/*
 * Turns the delivery worker's report into metric families at each gathering. The weak reference is
 * locked first and the strong one held to the end, so the report cannot go away midway. The
 * worker's counters are appended before the outbox is asked what waits, because that second read
 * can fail and must not take the counters with it. A missing report and a failed read both return
 * success, as an error would fail the whole of Registry::Gather.
 */
#include "services/metrics/delivery_collector.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace tolldesk::metrics {

namespace {

using domain::publicator::DeliveryFailure;

MetricFamily One(std::string name, std::string help, MetricType type, double value) {
  return MetricFamily{std::move(name), std::move(help), type, {Sample{{}, value}}};
}

// The text becomes the value of the "kind" label, so changing a name ends one series and starts
// another. The views point at literals and stay valid.
std::string_view FailureName(DeliveryFailure failure) {
  switch (failure) {
    case DeliveryFailure::kStandNotFound: return "stand_not_found";
    case DeliveryFailure::kStandUnreachable: return "stand_unreachable";
    case DeliveryFailure::kStandRefused: return "stand_refused";
    case DeliveryFailure::kOutbox: return "outbox";
  }
  // Reached only by a value outside the cases above, such as a kind added to the enum but not
  // here.
  return "other";
}

}  // namespace

base::Error DeliveryCollector::Collect(std::vector<MetricFamily>& out) const {
  std::shared_ptr<domain::publicator::DeliveryReport> report = report_.lock();
  if (report == nullptr) return {};
  const domain::publicator::DeliveryStats done = report->delivery_stats();
  out.push_back(One("tolldesk_delivery_passes_total",
                    "Passes of the delivery worker over the outbox.", MetricType::kCounter,
                    static_cast<double>(done.passes)));
  out.push_back(One("tolldesk_delivery_sessions_total",
                    "Waiting session records the stand service took.", MetricType::kCounter,
                    static_cast<double>(done.sessions_delivered)));
  out.push_back(One("tolldesk_delivery_payments_total", "Payments the stand service took.",
                    MetricType::kCounter, static_cast<double>(done.payments_delivered)));
  MetricFamily failures{"tolldesk_delivery_failures_total",
                        "Session records whose delivery failed and waits for the next pass, by "
                        "why: stand_not_found (discovery), stand_unreachable, stand_refused, "
                        "outbox (delivered but not removed).",
                        MetricType::kCounter,
                        {}};
  // Zeros are included, so a kind's series exists before its first failure. The index serves both
  // as the enum value and as the position in failures_by_kind, so the two must keep the same
  // order.
  for (size_t i = 0; i < domain::publicator::kDeliveryFailures; ++i) {
    const std::string kind(FailureName(static_cast<DeliveryFailure>(i)));
    failures.samples.push_back(
        Sample{{{"kind", kind}}, static_cast<double>(done.failures_by_kind[i])});
  }
  out.push_back(std::move(failures));
  // A failed read of the outbox leaves its gauges out rather than failing the whole page.
  base::Result<domain::publicator::Waiting> waiting = report->waiting();
  if (!waiting) return {};
  out.push_back(One("tolldesk_outbox_sessions_waiting",
                    "Sessions with payments or additions waiting for delivery.", MetricType::kGauge,
                    static_cast<double>(waiting->sessions)));
  out.push_back(One("tolldesk_outbox_payments_waiting", "Payments waiting for delivery.",
                    MetricType::kGauge, static_cast<double>(waiting->payments)));
  // The age is converted to fractional seconds: 1500 ms is shown as 1.5.
  out.push_back(One("tolldesk_outbox_oldest_payment_age_seconds",
                    "Time since the oldest waiting payment was taken; 0 when none waits.",
                    MetricType::kGauge,
                    std::chrono::duration<double>(waiting->oldest_payment_age).count()));
  out.push_back(One("tolldesk_outbox_writes_refused",
                    "1 while the outbox refuses writes after a failed commit.", MetricType::kGauge,
                    waiting->writes_refused ? 1 : 0));
  return {};
}

}  // namespace tolldesk::metrics
