// The metrics page: GET "/metrics" with the text exposition of the default registry.
//
// The handler counts its own answers by status code
// (promhttp_metric_handler_requests_total) and the scrapes in progress
// (promhttp_metric_handler_requests_in_flight), both in the default registry, beside which it
// registers the HTTP servers' own counts (tolldesk_http_*).
#pragma once

#include "base/context.h"
#include "http/server.h"

namespace tolldesk::metrics::controller {

// Mounts GET "/metrics" on `server`.
void New(const base::Context& ctx, http::Server& server);

}  // namespace tolldesk::metrics::controller
