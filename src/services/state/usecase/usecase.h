// The state use case: passes device state reports through to the repository unchanged.
//
// Thread-safety: as the repository it is built on; it holds no state of its own.
#pragma once

#include <memory>
#include <string>

#include "domain/state/state.h"

namespace tolldesk::state::usecase {

class Usecase final : public domain::state::Usecase {
 public:
  explicit Usecase(std::shared_ptr<domain::state::Repository> repository)
      : repository_(std::move(repository)) {}

  base::Error Publish(const base::Context& ctx, const std::string& id,
                      const domain::state::State& state) override;

 private:
  std::shared_ptr<domain::state::Repository> repository_;
};

}  // namespace tolldesk::state::usecase
