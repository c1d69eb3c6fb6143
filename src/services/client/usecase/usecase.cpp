/*
 * Hands a client look-up to the repository given at construction and adds no checks or error text
 * of its own.
 */
#include "services/client/usecase/usecase.h"

#include <utility>

namespace tolldesk::client::usecase {

Usecase::Usecase(std::shared_ptr<domain::client::Repository> repository)
    : repository_(std::move(repository)) {}

base::Result<domain::client::Client> Usecase::Get(const base::Context& ctx,
                                                  const domain::client::Identificator& id) {
  return repository_->Get(ctx, id);
}

}  // namespace tolldesk::client::usecase
