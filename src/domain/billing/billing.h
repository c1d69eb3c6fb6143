// The billing area: the charge of a session, and the interfaces of the billing client and the
// charge rules.
//
// Charge is a plain value. Repository and Usecase implementations serve many requests at once;
// their operations are awaited (see base/async.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"

namespace tolldesk::domain::billing {

// What a session costs and what is still due; passed from the charge rules to the partner API,
// never stored.
struct Charge {
  int64_t amount = 0;  // still due
  std::string amount_text;
  uint32_t cost = 0;  // as priced by the billing service
  uint32_t paid = 0;  // sum of the session's payments
  int64_t additions = 0;  // sum of the session's additions
  std::string calculation;
  base::Time anticipated_stop_time;

  // "Amount[..] AmountText[..] Cost[..] Paid[..] Additions[..] Calculations[..]
  // AnticipatedStopTime[..]", the time in whole seconds and its own offset.
  std::string String() const;

  friend bool operator==(const Charge&, const Charge&) = default;
};

// Data access: the cost of a session as the billing service prices it.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Async<base::Result<int64_t>> GetCost(const base::Context& ctx,
                                                     const session::Session& session) = 0;
};

// The charge rules.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Async<base::Result<Charge>> GetCharge(const base::Context& ctx,
                                                      const session::Session& session) = 0;
};

}  // namespace tolldesk::domain::billing
