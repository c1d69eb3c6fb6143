/*
 * Registers the collector on construction and removes it by address on destruction; a refused
 * registration is ignored.
 */
#include "services/metrics/registration.h"

#include <utility>

namespace tolldesk::metrics {

Registration::Registration(std::shared_ptr<Collector> collector)
    : collector_(std::move(collector)) {
  (void)DefaultRegistry().Register(collector_);
}

Registration::~Registration() { DefaultRegistry().Unregister(collector_.get()); }

}  // namespace tolldesk::metrics
