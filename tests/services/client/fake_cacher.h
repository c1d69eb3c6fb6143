// A prefix cache for tests: store values in a map, mirrored prefixes, an online switch, and a
// record of every key asked for.
//
// Behaves as the real cache does towards lookups: a key under a mirrored prefix that is absent
// is ErrDataNotFound while online and the combined not-found/offline error while offline; a
// key under no mirrored prefix fails with the prefix error. A key put with PutStoreOnly is in
// the store but not in the mirror: under storage::MirrorOnly it is ErrNotMirrored while online.
// Each Get records the name of the thread that asked.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <map>

#include "base/error.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/storage.h"

namespace tolldesk::testing {

class FakeCacher final : public storage::Cacher {
 public:
  FakeCacher()
      : prefixes_({"/store/sessions/", "/store/cards/", "/store/clients/", "/store/blacklist/"}) {}

  void Put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    data_[std::move(key)] = std::move(value);
  }
  void PutStoreOnly(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    store_only_[std::move(key)] = std::move(value);
  }
  void SetOnline(bool online) { online_ = online; }
  std::vector<std::string> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // The names of the threads that asked, in the order of Requested().
  std::vector<std::string> RequestingThreads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

  void AddHandler(std::string_view, storage::EventHandler) override {}
  base::Error Close(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override {
    std::lock_guard lock(mu_);
    requested_.emplace_back(key);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads_.emplace_back(name);
    bool mirrored = false;
    for (const std::string& prefix : prefixes_) {
      mirrored = mirrored || (!key.empty() && key.starts_with(prefix));
    }
    if (!mirrored) {
      return base::Fail(base::Error::New("prefix " + base::Quote(key) + " not found"));
    }
    if (auto it = data_.find(std::string(key)); it != data_.end()) return it->second;
    if (!online_) return base::Fail(storage::ErrDataNotFoundOffline);
    if (storage::IsMirrorOnly(ctx)) return base::Fail(storage::ErrNotMirrored);
    if (auto it = store_only_.find(std::string(key)); it != store_only_.end()) return it->second;
    return base::Fail(storage::ErrDataNotFound);
  }
  bool IsOnline() override { return online_; }
  bool IsWarm() override { return true; }
  base::Result<std::vector<std::string>> Keys(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }

 private:
  const std::vector<std::string> prefixes_;
  std::atomic<bool> online_{true};
  mutable std::mutex mu_;
  std::map<std::string, std::string> data_;        // guarded by mu_
  std::map<std::string, std::string> store_only_;  // guarded by mu_
  std::vector<std::string> requested_;             // guarded by mu_
  std::vector<std::string> threads_;               // guarded by mu_
};

}  // namespace tolldesk::testing
