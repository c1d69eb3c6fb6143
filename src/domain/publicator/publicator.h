// The publicator area: the outbox record that keeps a partner's payments and additions until
// the stand service has taken them, and the interfaces of the outbox and of its delivery.
//
// Data is a plain value. Repository, Outbox and Usecase implementations serve requests (which
// await them) and the delivery worker at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/session/session.h"

namespace tolldesk::domain::publicator {

// One outbox record: what is still to be delivered for one session.
struct Data {
  std::string id;  // session identifier; also the record's key in the outbox
  std::vector<session::Payment> payments;
  std::vector<session::Addition> additions;

  std::string String() const;  // the JSON form

  friend bool operator==(const Data&, const Data&) = default;
};

// The JSON form: keys "ID", "Payments" and "Additions", always written, an empty list as null.
std::string ToJson(const Data& data);
// Reads the JSON form into `out`; on failure `out` keeps what was read before it.
base::Error FromJson(std::string_view json, Data& out);

// The outbox file.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Async<base::Error> Delete(std::string_view session_id) = 0;
  // Every record, in ascending key order.
  virtual base::Result<std::vector<Data>> Get() = 0;
  // On disk when it completes without error; no thread waits for the disk meanwhile.
  virtual base::Async<base::Error> Save(const Data& data) = 0;
};

// The outbox as the delivery sees it: the Repository plus the removal of exactly what a
// delivery pass has handed over.
//
// A plain Delete of the session's key would also remove what a partner reported for the same
// session while the pass was talking to the stand service; DeleteDelivered removes only the
// delivered items and keeps the rest.
class Outbox : public Repository {
 public:
  // Removes `delivered` (a record as Get returned it) from the session's stored record: the key
  // when the stored record is still exactly `delivered`, otherwise each delivered payment and
  // addition once, keeping what was saved since. A session without a record, or with a stored
  // value that does not decode, is left as it is. Fails with "delete session data error: %w".
  virtual base::Async<base::Error> DeleteDelivered(const Data& delivered) = 0;

  // Empty while the outbox takes writes; otherwise the error a Save would get now. Meanwhile a
  // delivery could not be removed, and the stand service would get it again on every pass.
  virtual base::Error WriteRefusal() const = 0;
};

// Delivery of the outbox to the stand service.
class Usecase {
 public:
  virtual ~Usecase() = default;
  // The payments of `session_id` still waiting in the outbox, in outbox order.
  virtual base::Result<std::vector<session::Payment>> GetPayments(std::string_view session_id) = 0;
  // Keeps `data` in the outbox for later delivery; completes once it is on disk.
  virtual base::Async<base::Error> Publish(const base::Context& ctx, const Data& data) = 0;
};

}  // namespace tolldesk::domain::publicator
