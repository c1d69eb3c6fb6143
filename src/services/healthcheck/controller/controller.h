// The health report: GET "/health" answers that the HTTP server is up, with the service's
// identifier, version and the time the process started. It looks at no other component, so a
// process supervisor can use it for liveness.
//
// The readiness report: GET "/ready" answers whether the gateway can take payments now, for a
// load balancer that routes partner traffic; it is not ready while the outbox refuses writes or
// the process is stopping, which the caller's function tells it.
//
// Thread-safety: the handlers keep no state beyond their construction arguments.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/server.h"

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
void New(http::Server& server, std::string service_id, std::string version);

// Why the gateway cannot take payments now, as a short text; empty while it can. Called on an
// I/O thread for every request, from any number of them at once: it must not block.
using NotReadyReason = std::function<std::string()>;

// {"status":"ready"}, or {"status":"not ready","reason":…} for a non-empty `reason`.
std::string ReadyJSON(const std::string& reason);

// Mounts GET "/ready" on `server`: 200 with {"status":"ready"} while `not_ready` gives no
// reason, 503 with {"status":"not ready","reason":…} while it does.
void NewReady(http::Server& server, NotReadyReason not_ready);

// The gateway's reason: "stopping" once `stopping` has ended (the process saw a stop signal or
// a configuration change), else the text of the outbox's refusal of writes as `write_refusal`
// gives it (empty while writes are taken). `write_refusal` must not block either.
NotReadyReason PaymentReadiness(base::Context stopping, std::function<base::Error()> write_refusal);

}  // namespace tolldesk::healthcheck::controller
