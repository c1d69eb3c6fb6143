#include "services/state/usecase/usecase.h"

namespace tolldesk::state::usecase {

base::Error Usecase::Publish(const base::Context& ctx, const std::string& id,
                             const domain::state::State& state) {
  return repository_->Publish(ctx, id, state);
}

}  // namespace tolldesk::state::usecase
