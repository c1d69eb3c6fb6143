// The billing client: the cost of a session as the billing service prices it.
//
// The billing service is either the fixed address given at construction or, when none is
// given, an available billing service found through service discovery on every call. No
// connection outlives a call: each call opens a plain-text channel, calls Calculate once and
// drops the channel. A call ends when the caller's context is cancelled or its deadline
// passes (a partner that hangs up ends the pricing of its request). The call is awaited
// without a thread waiting for it. The discovery read runs on the blocking pool, shared by the
// calls that want one at the same time (storage::SharedRead): each call still sees the records
// as they were after it began, and picks one available billing service of them at random.
//
// Thread-safety: safe for concurrent use from many request threads; calls share nothing but
// the discovery interface, which is safe for concurrent use itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "domain/billing/billing.h"
#include "domain/session/session.h"
#include "storage/shared_read.h"
#include "storage/storage.h"

namespace tolldesk::billing::repository {

using domain::billing::CallObserver;
using domain::billing::CallOutcome;
using domain::billing::kCallOutcomes;

class Repository final : public domain::billing::Repository {
 public:
  // `address` is the gRPC target without scheme; empty means discovery. `observer` may be
  // empty.
  Repository(std::shared_ptr<storage::Servicer> discovery, std::string address,
             std::shared_ptr<base::BlockingPool> blocking, CallObserver observer = {});

  // The `cost` of the billing service's charge for the session. Failures:
  // "get active tessit error: <cause text>" (the cause is not wrapped; "data not found" when no
  // available billing service is registered) and "calculate request error: rpc error: ..."
  // wrapping the failed call.
  base::Async<base::Result<int64_t>> GetCost(const base::Context& ctx,
                                             const domain::session::Session& session) override;

 private:
  const std::shared_ptr<storage::Servicer> discovery_;
  const std::string address_;
  const std::shared_ptr<base::BlockingPool> blocking_;
  const CallObserver observer_;
  // The available billing services, as the discovery read lists them.
  const storage::SharedRead<std::vector<storage::Service>>::Read read_services_;
  storage::SharedRead<std::vector<storage::Service>> services_read_;
};

// `url` is the configured address: empty or "grpc://" for discovery, otherwise "grpc://"
// followed by host and port. Anything else fails with "invalid billing connection scheme <url
// quoted>".
base::Result<std::shared_ptr<Repository>> New(std::shared_ptr<storage::Servicer> discovery,
                                              std::string_view url,
                                              std::shared_ptr<base::BlockingPool> blocking,
                                              CallObserver observer = {});

}  // namespace tolldesk::billing::repository
