// A run of requests: one after another on one connection, or a small load over several
// connections at once, each answer judged as a partner would judge it.
//
// Everything runs on one thread: every connection is a coroutine that sends its next request
// when its answer is in, so the load is the number of connections, never more.
//
// Thread-safety: RunLoad owns its I/O for the time of the call; the callbacks run on the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "tools/partner/http_client.h"
#include "tools/partner/request.h"

namespace tolldesk::tools::partner {

// What a run came to so far.
struct Tally {
  int sent = 0;
  int success = 0;
  int refused = 0;
  int malformed = 0;
  int failed = 0;  // no answer at all
  // Refusal reasons, problems of malformed answers and transport errors, each with how often
  // it came ("refused: client not found").
  std::map<std::string, int> reasons;
  std::vector<base::Duration> latencies;  // of the exchanges that were answered
  base::Duration elapsed{};

  int done() const { return success + refused + malformed + failed; }
};

struct LoadPlan {
  int repeat = 1;
  int concurrency = 1;
  base::Duration timeout{};
  base::Duration progress_every = std::chrono::seconds(1);
};

// Sends requests 1 to plan.repeat (`make` builds each) to `gateway` over plan.concurrency
// kept-alive connections, and returns the tally once every one is answered or failed. `progress` is
// called with the tally so far every plan.progress_every while the run lasts.
Tally RunLoad(const Gateway& gateway, const LoadPlan& plan,
              const std::function<Request(int number)>& make,
              const std::function<void(const Tally&)>& progress);

// One exchange on a connection of its own.
Exchange ExchangeOnce(const Gateway& gateway, const Request& request, base::Duration timeout);

}  // namespace tolldesk::tools::partner
