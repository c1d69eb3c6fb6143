// The session area's business logic: for now every call goes straight to the repository,
// errors unchanged.
//
// Thread-safety: holds only its repository; safe for concurrent use when the repository is.
#pragma once

#include <memory>

#include "domain/session/session.h"

namespace tolldesk::session::usecase {

class Usecase final : public domain::session::Usecase {
 public:
  explicit Usecase(std::shared_ptr<domain::session::Repository> repository);

  base::Result<domain::session::Session> GetByClient(const base::Context& ctx,
                                                     domain::client::ClientID id) override;
  bool IsOfflineMode() override;

 private:
  const std::shared_ptr<domain::session::Repository> repository_;
};

}  // namespace tolldesk::session::usecase
