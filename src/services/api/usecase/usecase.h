// The business logic behind the two partner operations: what does a card's (or car's) session
// cost now, and hand over what a partner reports paid for a card's session.
//
// CheckSession answers from the mirrored store; while the store is out of reach it also counts
// payments that partners reported but that still wait in the outbox, so a partner is not asked
// twice for the same money. ChangeSession puts a report into the outbox whole, or fails.
//
// Both operations are awaited by the request that asks (see base/async.h). The look-ups of the
// client and its session are answered from the mirror on the request's own thread; only a key
// the mirror does not hold, which must be read from the store, sends the look-up to the
// blocking pool. The billing call and the outbox's commit are awaited without a thread.
//
// Thread-safety: the use case is built once and only read afterwards; both operations may run
// for many requests at once, as long as the collaborators allow it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/async.h"
#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/billing/billing.h"
#include "domain/client/client.h"
#include "domain/publicator/publicator.h"
#include "domain/session/session.h"

namespace tolldesk::api::usecase {

struct Options {
  // Added to the time of a full payment to tell the partner until when the session is paid;
  // the parking's business_logic.grace_time as configured, zero when absent.
  base::Duration grace_time{0};
};

// Errors that answer a partner without a cause behind them.
extern const base::Error ErrNoSearchData;     // "no data to search client for a session"
extern const base::Error ErrClientNotFound;   // "client not found"
extern const base::Error ErrSessionNotFound;  // "session not found"

// What CheckSession found.
struct CheckResult {
  domain::session::Session session;  // with waiting payments merged in offline mode
  domain::billing::Charge charge;
  domain::client::Client client;
};

class Usecase {
 public:
  virtual ~Usecase() = default;

  // Finds the client by the first non-empty of card number, card UID and car number (used as
  // given), its current session, and the session's charge: zero for sessions that are not
  // active and for abonements without a tariff.
  // The texts must stay valid until it completes.
  virtual base::Async<base::Result<CheckResult>> CheckSession(const base::Context& ctx,
                                                              std::string_view card_id,
                                                              std::string_view card_uid,
                                                              std::string_view car_no) = 0;
  // Finds the session of the change's card and keeps the change in the outbox. Returns until
  // when the session counts as paid: now plus the grace time when a payment is full, otherwise
  // the session's anticipated stop time.
  virtual base::Async<base::Result<base::Time>> ChangeSession(
      const base::Context& ctx, const domain::session::Change& change) = 0;
};

std::shared_ptr<Usecase> New(Options options, std::shared_ptr<domain::session::Usecase> uc_session,
                             std::shared_ptr<domain::publicator::Usecase> uc_pub,
                             std::shared_ptr<domain::billing::Usecase> uc_billing,
                             std::shared_ptr<domain::client::Usecase> uc_client,
                             std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tolldesk::api::usecase
