// The outbox as the delivery sees it: the area's Repository plus the removal of exactly what a
// delivery pass has handed over.
//
// A plain Delete of the session's key would also remove what a partner reported for the same
// session while the pass was talking to the stand service; DeleteDelivered removes only the
// delivered items and keeps the rest.
//
// Thread-safety: implementations are called from request threads and the delivery worker at once.
#pragma once

#include "base/async.h"
#include "base/error.h"
#include "domain/publicator/publicator.h"

namespace tolldesk::publicator::repository {

class Outbox : public domain::publicator::Repository {
 public:
  // Removes `delivered` (a record as Get returned it) from the session's stored record: the key
  // when the stored record is still exactly `delivered`, otherwise each delivered payment and
  // addition once, keeping what was saved since. A session without a record, or with a stored
  // value that does not decode, is left as it is. Fails with "delete session data error: %w".
  virtual base::Async<base::Error> DeleteDelivered(const domain::publicator::Data& delivered) = 0;

  // Empty while the outbox takes writes; otherwise the error a Save would get now. Meanwhile a
  // delivery could not be removed, and the stand service would get it again on every pass.
  virtual base::Error WriteRefusal() const = 0;
};

}  // namespace tolldesk::publicator::repository
