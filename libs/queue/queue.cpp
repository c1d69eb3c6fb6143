/*
 * Picks the queue backend by the URL's scheme and returns it as a Queuer owned by the caller; a
 * parse or construction error is passed on as it came.
 */
#include "queue/queue.h"

#include "base/strings.h"
#include "base/url.h"
#include "queue/nats/client.h"
#include "queue/redis/client.h"

namespace queue {

base::Result<std::unique_ptr<Queuer>> New(const base::Context& ctx, std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme == "nats") {
    auto client = nats::Client::New(ctx, *parsed);
    if (!client) return base::Fail(client.error());
    // Queuer's virtual destructor lets the caller delete the backend through this base pointer.
    return std::unique_ptr<Queuer>(std::move(*client));
  }
  if (parsed->scheme == "redis") {
    auto client = redis::Client::New(ctx, *parsed);
    if (!client) return base::Fail(client.error());
    return std::unique_ptr<Queuer>(std::move(*client));
  }
  return base::Fail(base::Error::New("invalid queue scheme " + base::Quote(parsed->scheme)));
}

}  // namespace queue
