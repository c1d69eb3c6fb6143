// Service discovery held in memory: records are registered without expiry, and GetServices
// filters them as the store engines do (storage::FilterServices), so a pick among several
// available services is random as it is in production.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace tolldesk::fakes {

class FakeServicer final : public storage::Servicer {
 public:
  // Every later GetServices fails with `err` (an empty error restores normal answers).
  void FailWith(base::Error err);
  // The options of every GetServices call so far, as records.
  std::vector<storage::Options> Queries() const;

  base::Error RegisterService(const base::Context& ctx, const storage::Service& service,
                              const std::vector<storage::Option>& options) override;
  base::Error DeregisterService(const base::Context& ctx, std::string_view id) override;
  base::Result<storage::Service> GetService(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<storage::Service>> GetServices(
      const base::Context& ctx, const std::vector<storage::Option>& options) override;

 private:
  mutable std::mutex mu_;
  std::vector<storage::Service> services_;  // guarded by mu_
  std::vector<storage::Options> queries_;   // guarded by mu_
  base::Error fail_;                        // guarded by mu_
};

}  // namespace tolldesk::fakes
