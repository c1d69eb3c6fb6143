#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace internal {

// The cancellation half of a cancellable context. Value contexts share the state of their
// nearest cancellable ancestor; the background context has none.
struct CancelState {
  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();

  // Marks it done with `err` and runs the callbacks on this thread, one at a time, outside
  // the lock. Only the first call does anything.
  void Cancel(const Error& err);
  // Removes callback `id`; waits while another thread is running it.
  void Unregister(uint64_t id);

  std::atomic<bool> done{false};
  Error err;  // written once under mu before `done` is set; read-only afterwards

  std::mutex mu;
  std::condition_variable cv;                           // done, or a callback returned
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu
  CancelRegistration parent_registration;               // guarded by mu
  Clock::time_point timer_deadline;                     // guarded by mu
  uint64_t timer_id = 0;                                // guarded by mu; 0: no timer
};

struct ContextState {
  std::shared_ptr<const ContextState> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null: never cancelled
  std::optional<Clock::time_point> deadline;
};

namespace {

// The one thread that cancels contexts whose deadline passed. It holds contexts weakly: a
// context dropped before its deadline leaves the queue when it is destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  DeadlineTimer() : thread_([this] { Run(); }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(Key{when, id}, std::move(state));
    if (earliest) cv_.notify_all();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::weak_ptr<CancelState> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(Key{when, id});
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    pthread_setname_np(pthread_self(), "ctx-deadlines");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point first = queue_.begin()->first.first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<CancelState>> due;
      Clock::time_point now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;  // guarded by mu_
  uint64_t next_id_ = 1;                             // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;                               // last: starts after the members it uses exist
};

}  // namespace

CancelState::~CancelState() {
  // Done states left the timer when they were cancelled.
  if (timer_id != 0 && !done.load(std::memory_order_acquire)) {
    DeadlineTimer::Get().Remove(timer_deadline, timer_id);
  }
}

void CancelState::Cancel(const Error& cause) {
  CancelRegistration parent;
  uint64_t timer = 0;
  Clock::time_point timer_when;
  {
    std::unique_lock lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = cause;
    done.store(true, std::memory_order_release);
    cv.notify_all();
    parent = std::move(parent_registration);
    timer = timer_id;
    timer_when = timer_deadline;
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // whatever the callback holds goes before it counts as returned
      lock.lock();
      running_id = 0;
      running_thread = {};
      cv.notify_all();
    }
  }
  // The parent no longer needs to cancel this one.
  parent.Reset();
  if (timer != 0) DeadlineTimer::Get().Remove(timer_when, timer);
}

void CancelState::Unregister(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::unique_lock lock(mu);
  auto it = callbacks.find(id);
  if (it != callbacks.end()) {
    dropped = std::move(it->second);
    callbacks.erase(it);
    return;
  }
  if (running_thread == std::this_thread::get_id()) return;
  cv.wait(lock, [&] { return running_id != id; });
}

}  // namespace internal

namespace internal {

Clock::time_point After(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  // "Forever" is a common timeout; it must not wrap around into the past.
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace internal

using internal::CancelState;
using internal::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (state_ == nullptr) return;
  state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(); }

Context::Context() = default;

bool Context::Done() const {
  return state_ != nullptr && state_->cancel != nullptr &&
         state_->cancel->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!Done()) return Error();
  return state_->cancel->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (state_ == nullptr) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (state_ == nullptr || state_->cancel == nullptr) {
    // Never done: block for good, as a wait on a context that cannot end does.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  CancelState& c = *state_->cancel;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.done.load(std::memory_order_acquire); });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(internal::After(timeout)); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (state_ == nullptr || state_->cancel == nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, when, [] { return false; });
    return false;
  }
  CancelState& c = *state_->cancel;
  std::unique_lock lock(c.mu);
  return c.cv.wait_until(lock, when, [&] { return c.done.load(std::memory_order_acquire); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (state_ == nullptr || state_->cancel == nullptr) return {};
  const std::shared_ptr<CancelState>& c = state_->cancel;
  {
    std::lock_guard lock(c->mu);
    if (!c->done.load(std::memory_order_relaxed)) {
      uint64_t id = c->next_id++;
      c->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(c, id);
    }
  }
  fn();
  return {};
}

const void* Context::FindValue(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

namespace {

// Makes the cancellable child of `parent` (whose state is `parent_state`), registered with
// the parent's cancellation and, when `own_deadline` comes before the parent's, with the timer.
std::pair<std::shared_ptr<ContextState>, CancelFunc> NewCancellable(
    const Context& parent, const std::shared_ptr<ContextState>& parent_state,
    std::optional<Clock::time_point> own_deadline) {
  auto cancel = std::make_shared<CancelState>();
  auto state = std::make_shared<ContextState>();
  state->parent = parent_state;
  state->cancel = cancel;
  if (parent_state) state->deadline = parent_state->deadline;
  if (own_deadline && (!state->deadline || *own_deadline < *state->deadline)) {
    state->deadline = own_deadline;
  } else {
    own_deadline.reset();  // the parent's deadline comes first and cancels this one too
  }
  CancelFunc cancel_func = [cancel] { cancel->Cancel(ErrCanceled); };

  if (own_deadline && *own_deadline <= Clock::now()) {
    cancel->Cancel(ErrDeadlineExceeded);
    return {std::move(state), std::move(cancel_func)};
  }

  std::weak_ptr<CancelState> weak = cancel;
  CancelState* parent_cancel = parent_state ? parent_state->cancel.get() : nullptr;
  // The callback runs only while the parent is cancelling (or at once, here), so the parent's
  // state is alive whenever it runs.
  CancelRegistration reg = parent.OnCancel([weak, parent_cancel] {
    if (auto child = weak.lock()) child->Cancel(parent_cancel->err);
  });
  {
    std::lock_guard lock(cancel->mu);
    if (!cancel->done.load(std::memory_order_relaxed)) {
      cancel->parent_registration = std::move(reg);
      if (own_deadline) {
        cancel->timer_deadline = *own_deadline;
        cancel->timer_id = internal::DeadlineTimer::Get().Add(*own_deadline, weak);
      }
    }
  }
  // Still set only when the parent cancelled this child already; it is released here, unlocked.
  reg.Reset();
  return {std::move(state), std::move(cancel_func)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [state, cancel] = NewCancellable(parent, parent.state_, std::nullopt);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [state, cancel] = NewCancellable(parent, parent.state_, deadline);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, internal::After(timeout));
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state_;
  state->key = key;
  state->value = std::move(value);
  if (parent.state_) {
    state->cancel = parent.state_->cancel;
    state->deadline = parent.state_->deadline;
  }
  return Context(std::move(state));
}

}  // namespace base
