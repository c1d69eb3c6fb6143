#include "base/wait_scope.h"

namespace base {

namespace {
thread_local WaitHooks* thread_hooks = nullptr;
thread_local int depth = 0;
}  // namespace

void SetWaitHooks(WaitHooks* hooks) { thread_hooks = hooks; }

WaitScope::WaitScope() : hooks_(depth++ == 0 ? thread_hooks : nullptr) {
  if (hooks_ != nullptr) hooks_->EnterWait();
}

WaitScope::~WaitScope() {
  --depth;
  if (hooks_ != nullptr) hooks_->LeaveWait();
}

}  // namespace base
