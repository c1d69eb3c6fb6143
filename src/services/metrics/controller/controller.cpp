/*
 * Serves the default registry as a text page at GET "/metrics" and keeps metrics about the scrapes
 * themselves. New fetches the shared instruments, which the first call creates and registers, and
 * mounts a handler that answers 200 with the encoded families, or 500 with the error's text when
 * gathering fails.
 */
#include "services/metrics/controller/controller.h"

#include <memory>

#include "services/metrics/http_collector.h"
#include "services/metrics/registry.h"

namespace tolldesk::metrics::controller {

namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct HandlerMetrics {
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<Gauge> in_flight;
};

// Registered once per process, however many servers mount the page.
const HandlerMetrics& Instruments() {
  // The object is never deleted, so the reference that handlers capture stays valid until the
  // process ends.
  static const HandlerMetrics* metrics = [] {
    auto* m = new HandlerMetrics{
        std::make_shared<CounterVec>("promhttp_metric_handler_requests_total",
                                     "Total number of scrapes by HTTP status code.", "code",
                                     std::vector<std::string>{"200", "500", "503"}),
        std::make_shared<Gauge>("promhttp_metric_handler_requests_in_flight",
                                "Current number of scrapes being served.")};
    (void)DefaultRegistry().Register(m->requests);
    (void)DefaultRegistry().Register(m->in_flight);
    (void)DefaultRegistry().Register(std::make_shared<HttpCollector>());
    return m;
  }();
  return *metrics;
}

}  // namespace

void New(const base::Context& /*ctx*/, http::Server& server) {
  const HandlerMetrics& m = Instruments();
  server.Handle(
      "GET", "/metrics", [&m](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
        // Raised before the gathering, so a page includes its own scrape among those in flight.
        // The requests counter is raised only afterwards, so a scrape is first counted there on a
        // later page.
        m.in_flight->Inc();
        int status = 200;
        auto families = DefaultRegistry().Gather();
        if (families) {
          (void)w.Text(200, kContentType, EncodeText(*families));
        } else {
          status = 500;
          (void)w.Text(
              500, "text/plain; charset=utf-8",
              "An error has occurred while serving metrics:\n\n" + families.error().text());
        }
        m.requests->Add(std::to_string(status));
        m.in_flight->Dec();
        co_return base::Error();
      });
}

}  // namespace tolldesk::metrics::controller
