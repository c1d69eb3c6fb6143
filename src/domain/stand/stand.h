// The stand area: delivery of payments and additions to the stand service that owns the
// parking sessions.
//
// Both calls are awaited by the delivery worker (see base/async.h); the texts and lists they
// are given must stay valid until they complete.
#pragma once

#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"

namespace tolldesk::domain::stand {

// Data access: the stand service's interface.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Async<base::Error> AddAdditions(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<session::Addition>& additions) = 0;
  // The session's anticipated stop time after the payments.
  virtual base::Async<base::Result<base::Time>> AddPayments(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<session::Payment>& payments) = 0;
};

// Business logic of the area.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Async<base::Error> AddAdditions(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<session::Addition>& additions) = 0;
  virtual base::Async<base::Result<base::Time>> AddPayments(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<session::Payment>& payments) = 0;
};

}  // namespace tolldesk::domain::stand
