// The publication use case: Publish keeps a partner's report in the outbox and returns; an
// owned worker task delivers the outbox to the stand service at a fixed interval and removes
// what the stand service took, retrying the rest on every pass without limit.
//
// While the outbox refuses writes, passes deliver nothing (a delivery could not be removed) and
// say so once with a warning; the first pass after writes are taken again goes on.
//
// Passes never overlap: they are one coroutine on the worker's own thread, which awaits the stand
// service's calls and the outbox's commits; ticks missed during a long pass do not pile up.
// The worker runs until the construction context ends or the use case is destroyed, whichever
// comes first; the destructor waits for it.
//
// Thread-safety: Publish and GetPayments may be called from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/publicator/publicator.h"
#include "domain/session/session.h"
#include "domain/stand/stand.h"

namespace tolldesk::publicator::usecase {

// The interval a zero interval at construction stands for.
inline constexpr base::Duration kDefaultPublishWorkerInterval = std::chrono::seconds(10);

// The most a call to the stand service carries, by an estimate of its encoded size; gRPC
// refuses messages over 4 MiB by default. A session's waiting record can outgrow one call (many
// reports while the stand service was away); it then goes in as many calls as needed, in order,
// each part removed from the outbox once the stand service took it. A record that fits goes in
// one AddPayments and one AddAdditions call, and is removed once both succeeded.
inline constexpr size_t kMaxCallBytes = 3 << 20;

using domain::publicator::DeliveryFailure;
using domain::publicator::DeliveryStats;
using domain::publicator::kDeliveryFailures;
using domain::publicator::Waiting;

// The failure that an error of the stand client stands for: a failed call is its gRPC status
// ("rpc error: code = ..."), anything else came before the call, from discovery.
DeliveryFailure StandFailure(const base::Error& err);

class Usecase final : public domain::publicator::Usecase,
                      public domain::publicator::DeliveryReport {
 public:
  // Starts the worker with `ctx` (its log entry and its cancellation); the first pass runs one
  // interval later. A zero `interval` becomes kDefaultPublishWorkerInterval.
  Usecase(const base::Context& ctx, std::shared_ptr<domain::publicator::Outbox> outbox,
          std::shared_ptr<domain::session::Usecase> session,
          std::shared_ptr<domain::stand::Usecase> stand, base::Duration interval);
  Usecase(const Usecase&) = delete;
  Usecase& operator=(const Usecase&) = delete;
  // Stops the worker and waits for it; a pass in progress sees its context end.
  ~Usecase() override;
  // The same stop, before the use case goes away: it must come before the blocking pool given to
  // the stand client stops, since a pass may await a discovery read there. Idempotent.
  void Stop();

  // "get unpublished sessions error: %w".
  base::Result<std::vector<domain::session::Payment>> GetPayments(
      std::string_view session_id) override;
  // The outbox's error unchanged.
  base::Async<base::Error> Publish(const base::Context& ctx,
                                   const domain::publicator::Data& data) override;

  DeliveryStats delivery_stats() const override;
  // Reads the outbox; its error unchanged.
  base::Result<Waiting> waiting() const override;

 private:
  // The worker's thread: runs the passes on an executor of its own until they end.
  void worker(const base::Context& ctx);
  base::Async<void> Passes(base::Context ctx);
  base::Async<base::Error> publishProcessor(const base::Context& ctx);
  // A failure of these sets `failure` to its kind.
  base::Async<base::Error> publish(const base::Context& ctx, const domain::publicator::Data& data,
                                   DeliveryFailure* failure);
  base::Async<base::Error> PublishPart(const base::Context& ctx,
                                       const domain::publicator::Data& part,
                                       DeliveryFailure* failure);
  base::Async<base::Error> updatePayments(const base::Context& ctx,
                                          const domain::publicator::Data& data,
                                          DeliveryFailure* failure);
  base::Async<base::Error> updateAdditions(const base::Context& ctx,
                                           const domain::publicator::Data& data,
                                           DeliveryFailure* failure);

  const base::Duration interval_;
  const std::shared_ptr<domain::publicator::Outbox> outbox_;
  const std::shared_ptr<domain::session::Usecase> session_;
  const std::shared_ptr<domain::stand::Usecase> stand_;
  // Worker thread only: the outbox's current refusal of writes was logged.
  bool refusal_reported_ = false;
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> sessions_delivered_{0};
  std::atomic<uint64_t> payments_delivered_{0};
  std::array<std::atomic<uint64_t>, kDeliveryFailures> failures_{};
  base::Task worker_;  // last: stopped before the members it uses go away
};

std::shared_ptr<Usecase> New(const base::Context& ctx,
                             std::shared_ptr<domain::publicator::Outbox> outbox,
                             std::shared_ptr<domain::session::Usecase> session,
                             std::shared_ptr<domain::stand::Usecase> stand,
                             base::Duration interval);

}  // namespace tolldesk::publicator::usecase
