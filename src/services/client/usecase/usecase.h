// The client area's business logic: for now every lookup goes straight to the repository,
// errors unchanged.
//
// Thread-safety: holds only its repository; safe for concurrent use when the repository is.
#pragma once

#include <memory>

#include "domain/client/client.h"

namespace tolldesk::client::usecase {

class Usecase final : public domain::client::Usecase {
 public:
  explicit Usecase(std::shared_ptr<domain::client::Repository> repository);

  base::Result<domain::client::Client> Get(const base::Context& ctx,
                                           const domain::client::Identificator& id) override;

 private:
  const std::shared_ptr<domain::client::Repository> repository_;
};

}  // namespace tolldesk::client::usecase
