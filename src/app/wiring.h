// The wiring: which component gets which collaborator. Builds every service object of the
// gateway over the configuration's Options record, opens the local mirror of the store, starts
// the publication worker and mounts every HTTP route.
//
// Thread-safety: runs once, on the constructing thread, before the HTTP listener starts; what
// it builds is shared read-only by the request tasks afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/access.h"
#include "app/options.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "services/metrics/registration.h"
#include "storage/storage.h"

namespace tolldesk::publicator::usecase {
class Usecase;
}  // namespace tolldesk::publicator::usecase
namespace tolldesk::state::repository {
class Repository;
}  // namespace tolldesk::state::repository

namespace tolldesk::app {

// The prefixes of the store mirrored locally, in the order the cache opens them.
inline const std::vector<std::string> kCachedPrefixes = {"/store/sessions/", "/store/cards/",
                                                         "/store/clients/", "/store/blacklist/"};

// What the wiring built that owns tasks or is not otherwise held by a route: kept by the
// application so that those tasks stop (when it is destroyed) before the clients they use.
struct Services {
  std::shared_ptr<storage::Cacher> cache;
  std::shared_ptr<publicator::usecase::Usecase> publicator;  // with the publication worker
  std::shared_ptr<state::repository::Repository> state;      // with its publisher threads
  // The collectors of the gateway's own metrics, shown while the application lives.
  std::vector<std::unique_ptr<metrics::Registration>> metrics;
  // Checks partners' passwords (slow on purpose) off the I/O threads; made by the application
  // when some partner has one.
  std::shared_ptr<base::BlockingPool> hashing;
};

// Builds and mounts everything; `ctx` is the configured context, whose cancellation stops the
// tasks started here; `blocking` runs the requests' work that can only block; `access` says who
// may call the routes. Errors: the cache's unchanged, "init billing repository error: <cause>",
// "init publicator repository error: <cause>".
base::Error initServices(const Options& options, const Access& access, const base::Context& ctx,
                         http::Server& server, std::shared_ptr<base::BlockingPool> blocking,
                         Services& services);

}  // namespace tolldesk::app
