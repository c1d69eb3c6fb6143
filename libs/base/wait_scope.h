// Telling the pool a thread belongs to that the thread is about to wait.
//
// A pool that limits how many of its threads run jobs at once (the HTTP server's workers)
// installs hooks on its threads. Code that waits on something outside the process for a while
// (a synced disk write, a call to another service) holds a WaitScope meanwhile; the pool counts
// the thread as not running, so that another job can run in its place instead of queueing
// behind a thread that only waits. Scopes nest; only the outermost one calls the hooks. On a
// thread without hooks a WaitScope does nothing.
//
// Thread-safety: hooks and scopes belong to the thread that installs or holds them.
#pragma once

namespace base {

class WaitHooks {
 public:
  virtual ~WaitHooks() = default;
  virtual void EnterWait() = 0;
  virtual void LeaveWait() = 0;
};

// Installs `hooks` for this thread (nullptr removes them); they must outlive their use.
void SetWaitHooks(WaitHooks* hooks);

class WaitScope {
 public:
  WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope();

 private:
  WaitHooks* hooks_;  // set when this is the outermost scope of a thread with hooks
};

}  // namespace base
