// The billing area: the charge of a session, and the interfaces of the billing client and the
// charge rules.
//
// Charge is a plain value. Repository and Usecase implementations serve many requests at once;
// their operations are awaited (see base/async.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"

namespace tolldesk::domain::billing {

// What a session costs and what is still due; passed from the charge rules to the partner API,
// never stored.
struct Charge {
  int64_t amount = 0;  // still due
  std::string amount_text;
  uint32_t cost = 0;      // as priced by the billing service
  uint32_t paid = 0;      // sum of the session's payments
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

// How a pricing call ended, as far as an operator tells the cases apart.
enum class CallOutcome {
  kOk,
  kNoService,    // no available billing service was found through discovery
  kUnavailable,  // the billing service could not be reached
  kTimeout,      // the call's deadline passed before an answer
  kCancelled,    // the caller gave up (a partner that hung up)
  kRefused,      // the billing service answered with an error
};
inline constexpr size_t kCallOutcomes = 6;

// Told of every pricing call when it ends, with the time since it began (the discovery read
// included), on the thread that resumes the caller: it must be quick and must not block.
using CallObserver = std::function<void(CallOutcome outcome, base::Duration elapsed)>;

// The charge rules.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Async<base::Result<Charge>> GetCharge(const base::Context& ctx,
                                                      const session::Session& session) = 0;
};

}  // namespace tolldesk::domain::billing
