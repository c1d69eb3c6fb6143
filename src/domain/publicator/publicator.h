// The publicator area: the outbox record that keeps a partner's payments and additions until
// the stand service has taken them, and the interfaces of the outbox and of its delivery.
//
// Data is a plain value. Repository, Outbox and Usecase implementations serve requests (which
// await them) and the delivery worker at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/duration.h"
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
// Whether ToJson can write every payment and addition so that FromJson reads it back
// (session::CheckEncodable of each); the first that cannot be is named in the error.
base::Error CheckEncodable(const Data& data);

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

// Why the delivery of a waiting record failed.
enum class DeliveryFailure {
  kStandNotFound,     // discovery gave no usable stand service
  kStandUnreachable,  // the call to the stand service got no answer
  kStandRefused,      // the stand service answered with an error
  kOutbox,            // the stand service took the record, but the outbox could not remove it
};
inline constexpr size_t kDeliveryFailures = 4;

// What the delivery worker has done since it started.
struct DeliveryStats {
  uint64_t passes = 0;              // passes that looked at the outbox
  uint64_t sessions_delivered = 0;  // waiting records the stand service took whole
  uint64_t payments_delivered = 0;  // payments taken and removed from the outbox
  uint64_t failures = 0;            // records whose delivery failed (left for the next pass)
  // The failures by their DeliveryFailure; they add up to `failures`.
  std::array<uint64_t, kDeliveryFailures> failures_by_kind{};
};

// What waits in the outbox now.
struct Waiting {
  size_t sessions = 0;
  size_t payments = 0;
  // Since the oldest waiting payment was taken; zero when none waits.
  base::Duration oldest_payment_age{0};
  bool writes_refused = false;  // the outbox refuses writes after a failed commit
};

// What an operator is shown of the delivery: the worker's counts and what waits now.
class DeliveryReport {
 public:
  virtual ~DeliveryReport() = default;
  virtual DeliveryStats delivery_stats() const = 0;
  // Reads the outbox; its error unchanged.
  virtual base::Result<Waiting> waiting() const = 0;
};

}  // namespace tolldesk::domain::publicator
