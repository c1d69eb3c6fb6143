// What tolldesk-partner prints: the request and the answer as a person reads them, the verdict
// on the answer, the progress of a run and its summary.
//
// Everything that came over the network is made safe for a terminal first (control characters
// escaped, line breaks and tabs kept).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tools/partner/answer.h"
#include "tools/partner/http_client.h"
#include "tools/partner/load.h"
#include "tools/partner/options.h"
#include "tools/partner/request.h"

namespace tolldesk::tools::partner {

// `authorization` is the Authorization header sent (empty for none); only its scheme is shown
// ("Authorization: Basic ***"), never the credentials.
std::string ShowRequest(const std::string& url, const Request& request,
                        std::string_view authorization);
std::string ShowAnswer(const Exchange& exchange);
std::string ShowVerdict(Operation operation, const Verdict& verdict);

// One line (without a line break) on how far a run of `total` requests got.
std::string ProgressLine(const Tally& tally, int total);
// The outcome of a run: counts, rate, latency percentiles and the most frequent reasons.
std::string ShowSummary(Operation operation, const LoadPlan& plan, const Tally& tally);

}  // namespace tolldesk::tools::partner
