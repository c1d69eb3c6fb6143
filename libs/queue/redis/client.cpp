/*
 * Carries queue messages over Redis channels. A URL becomes a Config, the first Publish or
 * Subscribe turns that into one shared Redis client, and each subscription pairs a subscriber with
 * a task that reads from it. mu_ guards the client pointer, the subscription list and the closed
 * flag, but is not held while commands run or tasks are joined; the counters are relaxed atomics
 * outside it.
 */
#include "queue/redis/client.h"

#include <utility>

#include "clog/clog.h"
#include "redis/url_config.h"

namespace queue::redis {

base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "queuer.redis.makeConfig");
  Config config;
  const ::redis::DurationParam params[] = {
      {"dial_timeout", &config.dial_timeout, "DialTimeout"},
      {"request_timeout", &config.request_timeout, "RequestTimeout"},
  };
  base::Result<std::string> endpoints = ::redis::ReadURL(url, log, params);
  if (!endpoints) return base::Fail(endpoints.error());
  config.endpoints = *std::move(endpoints);
  return config;
}

base::Result<std::unique_ptr<Client>> Client::New(const base::Context& ctx, const base::URL& url) {
  auto config = makeConfig(ctx, url);
  if (!config) return base::Fail(config.error());
  return std::unique_ptr<Client>(new Client(std::move(*config)));
}

Client::~Client() { Close(); }

std::shared_ptr<::redis::Client> Client::rdb() const {
  std::lock_guard lock(mu_);
  return rdb_;
}

// Holding mu_ over the whole body makes concurrent first callers share one client. Endpoints that
// do not split leave rdb_ null, so the next call repeats the attempt.
base::Result<std::shared_ptr<::redis::Client>> Client::connect() {
  std::lock_guard lock(mu_);
  if (rdb_) return rdb_;
  auto addrs = ::redis::SplitEndpoints(config_.endpoints);
  if (!addrs) return base::Fail(addrs.error());
  ::redis::Options options;
  options.addrs = std::move(*addrs);
  options.master_name = "master";
  rdb_ = ::redis::Client::New(std::move(options));
  return rdb_;
}

base::Error Client::Close() {
  std::shared_ptr<::redis::Client> rdb;
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  {
    // State is taken out under the lock and torn down after it: a callback still running may call
    // Publish, which needs mu_ in connect, so joining its task with mu_ held could deadlock.
    std::lock_guard lock(mu_);
    closed_ = true;
    rdb = rdb_;
    subscriptions = std::move(subscriptions_);
  }
  if (rdb) rdb->Close();
  // Destroying a subscription stops and joins its task, then closes its subscriber.
  subscriptions.clear();
  return {};
}

base::Error Client::Publish(const base::Context& ctx, std::string_view topic,
                            const Marshaler& value) {
  publishes_.fetch_add(1, std::memory_order_relaxed);
  const auto failed = [this](const base::Error& err) {
    publish_failures_.fetch_add(1, std::memory_order_relaxed);
    return err;
  };
  auto rdb = connect();
  if (!rdb) return failed(rdb.error());
  auto data = value.MarshalJSON();
  // An encoding failure counts as a failed publication but leaves unreached_ alone, since nothing
  // was sent.
  if (!data) return failed(data.error());
  auto reply = (*rdb)->Do(ctx, {"PUBLISH", std::string(topic), std::move(*data)});
  if (!reply) {
    unreached_.store(true, std::memory_order_relaxed);
    return failed(reply.error());
  }
  // The load spares ordinary successes a write to the flag; the exchange lets just one of several
  // concurrent successes count. Three failed Do calls and then a success give publishes 4,
  // publish_failures 3, reconnects 1.
  if (unreached_.load(std::memory_order_relaxed) &&
      unreached_.exchange(false, std::memory_order_relaxed)) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

QueueStats Client::stats() const {
  QueueStats stats;
  stats.publishes = publishes_.load(std::memory_order_relaxed);
  stats.publish_failures = publish_failures_.load(std::memory_order_relaxed);
  stats.reconnects = reconnects_.load(std::memory_order_relaxed);
  return stats;
}

base::Error Client::Subscribe(const base::Context& ctx, std::string_view topic,
                              SubCallback callback) {
  auto rdb = connect();
  if (!rdb) return rdb.error();
  auto sub = std::make_unique<Subscription>();
  sub->subscriber = std::make_unique<::redis::Subscriber>(*rdb, ctx);
  if (base::Error err = sub->subscriber->Subscribe({std::string(topic)}); err) return err;

  ::redis::Subscriber* subscriber = sub->subscriber.get();
  // The raw pointer survives the move of sub into the list, because the subscriber itself stays
  // where it is on the heap.
  sub->task = base::Task(ctx, "queue-redis-sub",
                         [subscriber, ctx, topic = std::string(topic),
                          callback = std::move(callback)](const base::Context& task_ctx) {
                           while (auto item = subscriber->Receive(task_ctx)) {
                             if (item->kind != ::redis::PubSubItem::Kind::kMessage) continue;
                             if (ctx.Done()) return;
                             callback(ctx, Message{topic, "", std::move(item->payload)});
                           }
                         });
  // Locals die in reverse order, so the early return releases mu_ before sub joins its task.
  std::lock_guard lock(mu_);
  if (closed_) return {};  // raced with Close: the subscription ends here, as Close would end it
  subscriptions_.push_back(std::move(sub));
  return {};
}

}  // namespace queue::redis
