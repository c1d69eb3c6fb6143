// The health report: GET "/health" answers that the HTTP server is up, with the service's
// identifier, version and the time the process started. It looks at no other component.
//
// Thread-safety: the handler keeps no state beyond its construction arguments.
#pragma once

#include <string>

#include "app/http/server.h"
#include "base/time.h"

namespace tolldesk::healthcheck::controller {

struct HealthData {
  std::string service;
  std::string status;
  std::string version;
  base::Time start_at;

  // {"service":…,"status":…,"version":…,"start_at":…}, the time in RFC 3339 with nanoseconds.
  std::string ToJSON() const;
};

// The moment the process started (taken by a static initialiser), in the local zone.
base::Time StartAt();

// Mounts GET "/health" on `server`, reporting `service_id` and `version`.
void New(app::http::Server& server, std::string service_id, std::string version);

}  // namespace tolldesk::healthcheck::controller
