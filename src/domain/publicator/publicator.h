// The publicator area: the outbox record that keeps a partner's payments and additions until
// the stand service has taken them, and the interfaces of the outbox and of its delivery.
//
// Data is a plain value. Repository and Usecase implementations serve requests (which await
// them) and the delivery worker at once.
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
