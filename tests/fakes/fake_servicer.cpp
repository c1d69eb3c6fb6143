/*
 * Keeps service records in a vector, with one mutex over the records, the query log and the
 * failure to report. Registration, removal and single lookup go by ID, while GetServices logs its
 * options and then either fails or filters the records.
 */
#include "fakes/fake_servicer.h"

#include <algorithm>

namespace tolldesk::fakes {

void FakeServicer::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<storage::Options> FakeServicer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

base::Error FakeServicer::RegisterService(const base::Context&, const storage::Service& service,
                                          const std::vector<storage::Option>&) {
  if (service.id.empty()) return base::Error::New("service ID is empty");
  std::lock_guard lock(mu_);
  // Dropping a record with the same ID first keeps IDs unique; a service registered again moves to
  // the end of the vector.
  std::erase_if(services_, [&](const storage::Service& s) { return s.id == service.id; });
  services_.push_back(service);
  return {};
}

base::Error FakeServicer::DeregisterService(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  // An unknown ID removes nothing and still counts as success.
  std::erase_if(services_, [&](const storage::Service& s) { return s.id == id; });
  return {};
}

base::Result<storage::Service> FakeServicer::GetService(const base::Context&, std::string_view id) {
  if (id.empty()) return base::Fail(base::Error::New("service ID is empty"));
  std::lock_guard lock(mu_);
  for (const storage::Service& s : services_) {
    if (s.id == id) return s;
  }
  return base::Fail(storage::ErrDataNotFound);
}

base::Result<std::vector<storage::Service>> FakeServicer::GetServices(
    const base::Context&, const std::vector<storage::Option>& options) {
  const storage::Options applied = storage::GetOptions(options);
  std::lock_guard lock(mu_);
  // Logged before the failure check, so calls that fail show up in Queries too.
  queries_.push_back(applied);
  if (fail_) return base::Fail(fail_);
  return storage::FilterServices(services_, applied);
}

}  // namespace tolldesk::fakes
