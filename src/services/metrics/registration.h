// Keeps a collector registered in the default registry for as long as the object lives, so
// that what a collector reads is shown only while the owner of that state keeps it.
//
// A collector whose families are registered already (a second wiring in one process) is left
// out; the first one goes on being shown.
#pragma once

#include <memory>

#include "services/metrics/registry.h"

namespace tolldesk::metrics {

class Registration {
 public:
  explicit Registration(std::shared_ptr<Collector> collector);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  std::shared_ptr<Collector> collector_;
};

}  // namespace tolldesk::metrics
