/*
 * Forwards both kinds of delivery to the repository given at construction and returns the very
 * task it hands back. These are plain functions, not coroutines: the references and the view pass
 * through uncopied, so any lifetime the repository needs falls on the caller.
 */
#include "services/stand/usecase/usecase.h"

#include <utility>

namespace tolldesk::stand::usecase {

Usecase::Usecase(std::shared_ptr<domain::stand::Repository> repository)
    : repository_(std::move(repository)) {}

base::Async<base::Error> Usecase::AddAdditions(
    const base::Context& ctx, std::string_view session_id,
    const std::vector<domain::session::Addition>& additions) {
  return repository_->AddAdditions(ctx, session_id, additions);
}

base::Async<base::Result<base::Time>> Usecase::AddPayments(
    const base::Context& ctx, std::string_view session_id,
    const std::vector<domain::session::Payment>& payments) {
  return repository_->AddPayments(ctx, session_id, payments);
}

std::shared_ptr<Usecase> New(std::shared_ptr<domain::stand::Repository> repository) {
  return std::make_shared<Usecase>(std::move(repository));
}

}  // namespace tolldesk::stand::usecase
