// The stand area's business logic: there is none of its own, every call goes straight to the
// repository (the stand service decides what payments and additions mean for a session).
//
// Thread-safety: as safe as the repository it is given.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"
#include "domain/stand/stand.h"

namespace tolldesk::stand::usecase {

class Usecase final : public domain::stand::Usecase {
 public:
  explicit Usecase(std::shared_ptr<domain::stand::Repository> repository);

  base::Async<base::Error> AddAdditions(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<domain::session::Addition>& additions) override;
  base::Async<base::Result<base::Time>> AddPayments(
      const base::Context& ctx, std::string_view session_id,
      const std::vector<domain::session::Payment>& payments) override;

 private:
  const std::shared_ptr<domain::stand::Repository> repository_;
};

std::shared_ptr<Usecase> New(std::shared_ptr<domain::stand::Repository> repository);

}  // namespace tolldesk::stand::usecase
