// A distributed lock over one Redis server, after the Redlock algorithm.
//
// Acquiring sets the lock key to a fresh random token only when the key does not exist, with
// the lock's expiry, trying up to `tries` times with a random pause of 50 to 249 ms between
// attempts. Each attempt may take at most 5 % of the expiry, and it counts only when it
// finished before the expiry less 1 % of it (the allowance for clock drift); one that came too
// late is released before the next attempt. Releasing deletes the key only while it still holds
// this holder's token (a server-side script), so a lock that lapsed and passed to another
// holder is never taken from it. A lock is not extended: it lapses after its expiry.
//
// Thread-safety: a Mutex may be used from several threads, one operation at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "redis/client.h"

namespace redis {

// The lock is held by someone else (acquiring), or no longer by this holder (releasing):
// "lock already taken, locked nodes: [0]". Test with IsLockTaken: every such error is new.
bool IsLockTaken(const base::Error& err);
// Every attempt succeeded only after the drift allowance: "failed to acquire lock".
extern const base::Error ErrFailed;

class Mutex {
 public:
  static constexpr int kDefaultTries = 32;

  Mutex(std::shared_ptr<Client> client, std::string name, base::Duration expiry,
        int tries = kDefaultTries);

  // The error of the last attempt when every attempt failed: the taken error while another
  // holder has it, "node #0: <cause>" wrapping a failed command, or ErrFailed.
  base::Error Lock();
  // Deletes the key when it still holds this holder's token; the taken error otherwise.
  base::Error Unlock();

  const std::string& name() const { return name_; }
  // The token of the last successful attempt (empty before).
  std::string token() const;

 private:
  std::shared_ptr<Client> client_;
  const std::string name_;
  const base::Duration expiry_;
  const int tries_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace redis
