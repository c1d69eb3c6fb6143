// The Redis backend of the queue client: publish/subscribe over Redis channels, on one server
// or on the master that Redis Sentinel servers name (database 0, master name "master").
//
// The Redis client is made on the first Publish or Subscribe, never at construction, so a
// backend can be created while Redis is down. Each subscription has one task that hands its
// messages, one at a time and in order, to the callback until the subscription's context is done.
//
// Thread-safety: Publish and Subscribe may be called from any thread at once; the lock only
// serialises the making of the Redis client. Close and the destructor stop and join the
// subscription tasks and must not race with the other calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "base/url.h"
#include "queue/queue.h"
#include "redis/client.h"
#include "redis/subscriber.h"

namespace queue::redis {

struct Config {
  std::string endpoints;  // the URL's host part: one host:port, or Sentinel servers joined by ","
  // Accepted and kept; the Redis client runs with its own defaults.
  base::Duration dial_timeout = std::chrono::seconds(5);
  base::Duration request_timeout = std::chrono::seconds(5);
};

// The configuration for a queue URL; "invalid host" for an empty host part, the parser's error
// for a malformed query or a `dial_timeout` / `request_timeout` that is not a duration.
base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url);

class Client final : public Queuer {
 public:
  // makeConfig only: no server is contacted.
  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, const base::URL& url);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the Redis client, if one was made, and joins the subscription tasks. Always succeeds.
  base::Error Close() override;
  // PUBLISH of the value's JSON under `ctx`; nobody listening is still a success.
  base::Error Publish(const base::Context& ctx, std::string_view topic,
                      const Marshaler& value) override;
  // Subscribes the channel `topic` (not a pattern). Succeeds without waiting for the server:
  // messages arrive once the subscription is made. No callback is made after `ctx` is done.
  base::Error Subscribe(const base::Context& ctx, std::string_view topic,
                        SubCallback callback) override;
  // A reconnect is a publication that reached the server after one that did not.
  QueueStats stats() const override;

  const Config& config() const { return config_; }
  // The Redis client once made (for tests: its options tell plain from Sentinel).
  std::shared_ptr<::redis::Client> rdb() const;

 private:
  explicit Client(Config config) : config_(std::move(config)) {}
  base::Result<std::shared_ptr<::redis::Client>> connect();

  struct Subscription {
    std::unique_ptr<::redis::Subscriber> subscriber;
    base::Task task;  // declared last: stopped before the subscriber goes
  };

  const Config config_;
  mutable std::mutex mu_;
  std::shared_ptr<::redis::Client> rdb_;                      // guarded by mu_; never cleared
  std::vector<std::unique_ptr<Subscription>> subscriptions_;  // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
  std::atomic<uint64_t> publishes_{0};
  std::atomic<uint64_t> publish_failures_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> unreached_{false};  // the last publication failed to reach the server
};

}  // namespace queue::redis
