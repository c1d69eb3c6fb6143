// The stand client: delivers payments and additions to the stand service found through
// service discovery.
//
// No connection outlives a call: each call finds an available stand service, opens a
// plain-text channel to its gRPC address, calls once and drops the channel. Every call ends
// when the caller's context is cancelled or its deadline passes, and is logged as
// "finished client unary call" with the call's outcome and duration. The discovery read runs on
// the blocking pool; the call itself is awaited without a thread.
//
// Thread-safety: safe for concurrent use; the only shared state is the discovery interface,
// which is safe for concurrent use itself.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "clog/clog.h"
#include "domain/session/session.h"
#include "domain/stand/stand.h"
#include "storage/storage.h"

namespace tolldesk::stand::repository {

class Repository final : public domain::stand::Repository {
 public:
  Repository(std::shared_ptr<storage::Servicer> discovery,
             std::shared_ptr<base::BlockingPool> blocking);

  // The session's anticipated stop time in UTC as the stand service computed it; the instant
  // 1970-01-01T00:00:00Z when its reply carries none. Discovery failures are
  // "get active orvane error: ..." (ErrDataNotFound stays reachable) or "invalid grpc address
  // of discovered orvane"; a failed call is its gRPC status as "rpc error: code = ... desc = ...".
  base::Async<base::Result<base::Time>> AddPayments(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<domain::session::Payment>& payments) override;
  // Fails as AddPayments does.
  base::Async<base::Error> AddAdditions(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<domain::session::Addition>& additions) override;

 private:
  struct Connection {
    std::shared_ptr<grpc::Channel> channel;
    clog::LogEntry log;  // the entry the call is logged through
  };
  base::Async<base::Result<Connection>> connect(const base::Context& ctx);

  const std::shared_ptr<storage::Servicer> discovery_;
  const std::shared_ptr<base::BlockingPool> blocking_;
};

std::shared_ptr<Repository> New(std::shared_ptr<storage::Servicer> discovery,
                                std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tolldesk::stand::repository
