/*
 * Forwards both calls to the repository given at construction, with no check or state of its own;
 * the pointer must not be null, since each call dereferences it.
 */
#include "services/session/usecase/usecase.h"

#include <utility>

namespace tolldesk::session::usecase {

Usecase::Usecase(std::shared_ptr<domain::session::Repository> repository)
    : repository_(std::move(repository)) {}

base::Result<domain::session::Session> Usecase::GetByClient(const base::Context& ctx,
                                                            domain::client::ClientID id) {
  return repository_->GetByClient(ctx, id);
}

bool Usecase::IsOfflineMode() { return repository_->IsOfflineMode(); }

}  // namespace tolldesk::session::usecase
