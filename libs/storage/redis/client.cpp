#include "storage/redis/client.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "clog/clog.h"
#include "redis/url_config.h"
#include "storage/cache/cache.h"

namespace storage::redis {
namespace {

constexpr std::string_view kLockPrefix = "lock:";
// Keys per SCAN step: large enough to list big prefixes in few round trips, small enough that
// one step never holds the server up noticeably.
constexpr std::string_view kScanCount = "1000";

// Whole milliseconds, rounded down but never below 1, because Redis refuses an expiry of PX 0:
// 1500 microseconds give 1, and so do 400.
int64_t Millis(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The Redis client's own failures (no connection, a dead or moving master) say "redis: "
// first, while an error reply carries the server's own text. A closed client, a pool that had
// no connection free and a caller that gave up say nothing about the server.
bool OutOfReach(const base::Error& err) {
  return err.text().starts_with("redis: ") && !base::Is(err, ::redis::ErrClosed) &&
         !base::Is(err, ::redis::ErrPoolTimeout);
}

}  // namespace

void Client::NoteExchange(const base::Error& err) {
  if (!err) {
    connection_.Reached();
  } else if (OutOfReach(err)) {
    connection_.Lost();
  }
}

std::string redisPrefix(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '/', ':');
  if (!out.empty() && out.front() == ':') out.erase(0, 1);
  return out;
}

// Undoes redisPrefix for keys that began with one slash. A key written as "a/b" comes back as
// "/a/b", and a ":" that was part of the store key comes back as "/".
std::string storagePrefix(std::string_view redis_key) {
  std::string out = ":" + std::string(redis_key);
  std::replace(out.begin(), out.end(), ':', '/');
  return out;
}

base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "redis.makeConfig");
  Config config;
  const ::redis::DurationParam params[] = {
      {"dial_timeout", &config.dial_timeout, "DialTimeout"},
      {"request_timeout", &config.request_timeout, "RequestTimeout"},
      {"lock_timeout", &config.lock_timeout, "LockTimeout"},
  };
  base::Result<std::string> endpoints = ::redis::ReadURL(url, log, params);
  if (!endpoints) return base::Fail(endpoints.error());
  config.endpoints = *std::move(endpoints);
  return config;
}

// One registration: its stop signal and its keeper task.
struct Client::Keeper {
  base::Signal stop;
  // Set by the task as its last act, so that ReapKeepersLocked can join it under mu_ without a
  // real wait.
  std::atomic<bool> done{false};
  base::Task task;
};

base::Result<std::shared_ptr<Client>> Client::New(const base::Context& ctx, const base::URL& url) {
  base::Result<Config> config = makeConfig(ctx, url);
  if (!config) return base::Fail(config.error());
  return NewWithConfig(std::move(*config));
}

// The constructor is private, which rules out make_shared. Shared ownership is required because
// Cache calls shared_from_this.
std::shared_ptr<Client> Client::NewWithConfig(Config config) {
  return std::shared_ptr<Client>(new Client(std::move(config)));
}

// The tasks are collected under mu_ but stopped after it is released: a keeper or watcher in the
// middle of its work may need mu_ in connect(), and waiting for it with the lock held would
// deadlock.
Client::~Client() {
  std::vector<std::shared_ptr<Keeper>> keepers;
  std::vector<base::Task> watchers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, keeper] : stops_) keepers.push_back(keeper);
    keepers.insert(keepers.end(), retired_.begin(), retired_.end());
    watchers.swap(watchers_);
  }
  for (auto& keeper : keepers) keeper->task.Stop();
  for (auto& task : watchers) task.Stop();
}

base::Result<std::shared_ptr<::redis::Client>> Client::connect() {
  // Holding mu_ through the creation keeps two first callers from making a client each. A failure
  // stores nothing, so the next call tries again.
  std::lock_guard lock(mu_);
  if (rdb_) return rdb_;
  base::Result<std::vector<std::string>> addrs = ::redis::SplitEndpoints(config_.endpoints);
  if (!addrs) return base::Fail(addrs.error());
  ::redis::Options options;
  options.addrs = std::move(*addrs);
  options.master_name = "master";
  rdb_ = ::redis::Client::New(std::move(options));
  return rdb_;
}

base::Error Client::Ping(const base::Context& ctx) {
  auto rdb = connect();
  if (!rdb) return rdb.error();
  auto reply = (*rdb)->Do(ctx, {"PING"});
  NoteExchange(reply);
  return reply ? base::Error() : reply.error();
}

bool Client::IsOnline() {
  std::lock_guard lock(mu_);
  return rdb_ != nullptr;
}

// rdb_ stays set, so later operations get the closed client rather than a new one. The pointer is
// copied so that closing runs without mu_.
base::Error Client::Close(const base::Context&) {
  std::shared_ptr<::redis::Client> rdb;
  {
    std::lock_guard lock(mu_);
    rdb = rdb_;
  }
  if (rdb) rdb->Close();
  return {};
}

// Takes a key already in Redis form, as WatchWorker has it from the channel name; Get translates
// first. A nil reply is noted as a successful exchange and only then becomes ErrDataNotFound, so a
// missing key does not count as a lost connection.
base::Result<std::string> Client::GetRaw(const base::Context& ctx, const std::string& redis_key) {
  auto rdb = connect();
  if (!rdb) return base::Fail(rdb.error());
  auto reply = (*rdb)->Do(ctx, {"GET", redis_key});
  NoteExchange(reply);
  if (!reply) return base::Fail(reply.error());
  if (reply->IsNil()) return base::Fail(ErrDataNotFound);
  return std::move(reply->str);
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view key) {
  return GetRaw(ctx, redisPrefix(key));
}

base::Error Client::Set(const base::Context& ctx, std::string_view key, std::string_view value,
                        const std::vector<Option>& options) {
  auto rdb = connect();
  if (!rdb) return rdb.error();
  Options opts = GetOptions(options);
  std::vector<std::string> cmd{"SET", redisPrefix(key), std::string(value)};
  if (opts.ttl > base::Duration::zero()) {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(Millis(opts.ttl)));
  }
  auto reply = (*rdb)->Do(ctx, cmd);
  NoteExchange(reply);
  return reply ? base::Error() : reply.error();
}

base::Error Client::Del(const base::Context& ctx, std::string_view key) {
  auto rdb = connect();
  if (!rdb) return rdb.error();
  auto reply = (*rdb)->Do(ctx, {"DEL", redisPrefix(key)});
  NoteExchange(reply);
  return reply ? base::Error() : reply.error();
}

base::Result<std::vector<std::string>> Client::keys(const base::Context& ctx, std::string_view t) {
  auto rdb = connect();
  if (!rdb) return base::Fail(rdb.error());
  const std::string pattern = std::string(t) + "*";
  std::vector<std::string> names;
  // SCAN may return a key twice while the server resizes its tables.
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  // A step may return no keys and still not be the last. Only a cursor of "0" from the server ends
  // the listing, so the loop tests the cursor and not the batch.
  do {
    auto reply =
        (*rdb)->Do(ctx, {"SCAN", cursor, "MATCH", pattern, "COUNT", std::string(kScanCount)});
    NoteExchange(reply);
    if (!reply) return base::Fail(reply.error());
    if (reply->type != ::redis::Reply::Type::kArray || reply->elements.size() != 2) {
      return base::Fail(base::Error::New("redis: unexpected SCAN reply"));
    }
    cursor = reply->elements[0].str;
    for (::redis::Reply& key : reply->elements[1].elements) {
      if (!seen.insert(key.str).second) continue;
      // With t "store" the key "store:version" loses "store", then ":", and is listed as
      // "version"; with t "store:" the first step alone gives the same.
      std::string_view name = key.str;
      if (name.starts_with(t)) name.remove_prefix(t.size());
      if (name.starts_with(':')) name.remove_prefix(1);
      names.emplace_back(name);
    }
  } while (cursor != "0");
  return names;
}

base::Result<std::vector<std::string>> Client::Keys(const base::Context& ctx,
                                                    std::string_view prefix) {
  return keys(ctx, redisPrefix(prefix));
}

base::Error Client::LockPrefix(const base::Context&, std::string_view prefix) {
  if (prefix.empty()) return base::Error::New("prefix is empty");
  auto rdb = connect();
  if (!rdb) return rdb.error();
  std::string name = std::string(kLockPrefix) + std::string(prefix);
  auto mutex = std::make_shared<::redis::Mutex>(*rdb, name, config_.lock_timeout);
  // Lock may take many attempts, so it runs before mu_ is taken. The mutex is stored only once it
  // is held; locking the prefix again later replaces the entry.
  if (base::Error err = mutex->Lock(); err) return err;
  std::lock_guard lock(mu_);
  mutexes_[name] = std::move(mutex);
  return {};
}

base::Error Client::UnLockPrefix(const base::Context&, std::string_view prefix) {
  if (prefix.empty()) return base::Error::New("prefix is empty");
  std::string name = std::string(kLockPrefix) + std::string(prefix);
  std::shared_ptr<::redis::Mutex> mutex;
  {
    std::lock_guard lock(mu_);
    auto it = mutexes_.find(name);
    if (it != mutexes_.end()) mutex = it->second;
  }
  if (!mutex) return base::Error::New(fmt::format("unlocked prefix [{}] not found", prefix));
  // The entry stays: unlocking again finds it and is told the lock is no longer held.
  return mutex->Unlock();
}

// The caller holds mu_. A keeper that is not done is left for a later call: joining it here could
// deadlock, since its SetEncoded may be waiting for mu_ in connect().
void Client::ReapKeepersLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<Keeper>& keeper) {
    if (!keeper->done.load()) return false;
    keeper->task.Join();
    return true;
  });
}

base::Error Client::RegisterService(const base::Context& ctx, const Service& service,
                                    const std::vector<Option>& options) {
  clog::LogEntry log =
      clog::Entry(ctx).WithField("func", "redis.RegisterService").WithField("service", service.id);
  if (service.id.empty()) return base::Error::New("invalid service ID");
  std::vector<Option> opts = options;
  if (GetOptions(opts).ttl == base::Duration::zero()) opts.push_back(WithTTL(kDefaultServiceTTL));
  const base::Duration ttl = GetOptions(opts).ttl;

  auto keeper = std::make_shared<Keeper>();
  std::shared_ptr<Keeper> replaced;
  {
    std::lock_guard lock(mu_);
    ReapKeepersLocked();
    auto it = stops_.find(service.id);
    if (it != stops_.end()) replaced = it->second;
    stops_[service.id] = keeper;
  }
  // A keeper whose entry is replaced could never be stopped by DeregisterService any more and
  // would keep the record alive for good.
  if (replaced) {
    replaced->stop.Fire();
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(replaced));
  }

  const std::string key = std::string(kServicesPrefix) + service.id;
  if (base::Error err = SetEncoded(ctx, key, service, opts); err) {
    log.Errorf("register service prefix error: {}", err.text());
    std::lock_guard lock(mu_);
    auto it = stops_.find(service.id);
    if (it != stops_.end() && it->second == keeper) stops_.erase(it);
    return err;
  }
  log.Tracef("service registered");

  base::Duration period = ttl - std::chrono::seconds(5);
  if (period <= base::Duration::zero()) period = std::chrono::seconds(1);
  Keeper* k = keeper.get();
  auto run = [this, k, log, key, service, opts, period](const base::Context& task_ctx) {
    while (true) {
      if (k->stop.WaitFor(task_ctx, period)) {
        log.Tracef("service stopped");
        break;
      }
      if (task_ctx.Done()) break;
      if (base::Error err = SetEncoded(task_ctx, key, service, opts); err) {
        log.Errorf("update service prefix error: {}", err.text());
      } else {
        log.Tracef("service updated");
      }
    }
    removeRecord(log, key, service);
    log.Tracef("service deregistered");
    k->done.store(true);
  };
  std::lock_guard lock(mu_);
  keeper->task = base::Task(ctx, "redis-keeper", run);
  return {};
}

void Client::removeRecord(const clog::LogEntry& log, const std::string& key,
                          const Service& service) {
  base::Result<std::string> written = storage::EncodeJson(service);
  if (!written) return;
  auto rdb = connect();
  if (!rdb) return;
  // Only while the record is still the one this keeper wrote: a registration that replaced it
  // (the same service started again) keeps its own.
  static constexpr std::string_view kDeleteIfSame =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
      "return 0";
  // Under a limit of its own: the registration's context has ended by now, and a stopping
  // process gives its tasks little time. A record left behind lapses with its expiry.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoveLimit);
  auto reply =
      (*rdb)->Do(ctx, {"EVAL", std::string(kDeleteIfSame), "1", redisPrefix(key), *written});
  cancel();
  NoteExchange(reply);
  if (!reply) log.Warnf("remove service record error: {}", reply.error().text());
}

// The record itself is not deleted: without its keeper it stays listed until its TTL runs out. An
// unknown id is a success. The keeper is not joined here because mu_ is held.
base::Error Client::DeregisterService(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  ReapKeepersLocked();
  auto it = stops_.find(std::string(id));
  if (it == stops_.end()) return {};
  it->second->stop.Fire();
  retired_.push_back(std::move(it->second));
  stops_.erase(it);
  return {};
}

base::Result<std::vector<Service>> Client::GetServices(const base::Context& ctx,
                                                       const std::vector<Option>& options) {
  bool answered = false;
  base::Result<std::vector<Service>> services = ReadServices(ctx, &answered);
  if (services) {
    // Remembered before filtering, so the memory holds the full list whatever options this call
    // has.
    services_memory_.Remember(*services);
  } else {
    // A read that the store did not answer, for any other reason than its caller's own end,
    // found the store out of reach: down, refusing connections or timing out.
    const bool offline = !answered && !ctx.Done();
    services = services_memory_.Recall(ctx, services.error(), offline);
    if (!services) return base::Fail(services.error());
  }
  return FilterServices(*std::move(services), GetOptions(options));
}

base::Result<std::vector<Service>> Client::ReadServices(const base::Context& ctx, bool* answered) {
  const std::string t = redisPrefix(kServicesPrefix);
  base::Result<std::vector<std::string>> ids = keys(ctx, t);
  if (!ids) return base::Fail(ids.error());
  // MGET without a key is an error in Redis, so an empty listing ends here.
  if (ids->empty()) return std::vector<Service>{};
  auto rdb = connect();
  if (!rdb) return base::Fail(rdb.error());
  std::vector<std::string> cmd{"MGET"};
  for (const std::string& id : *ids) cmd.push_back(t + id);
  // A failed read is reported: an empty list would claim that no service runs.
  auto reply = (*rdb)->Do(ctx, cmd);
  NoteExchange(reply);
  if (!reply) return base::Fail(reply.error());
  *answered = true;
  std::vector<Service> services;
  for (const ::redis::Reply& value : reply->elements) {
    if (value.IsNil()) continue;  // lapsed between the listing and the read
    Service service;
    if (base::Error err = FromJson(value.str, service); err) return base::Fail(err);
    services.push_back(std::move(service));
  }
  return services;
}

base::Result<std::shared_ptr<Cacher>> Client::Cache(const base::Context& ctx,
                                                    const storage::Cache& options,
                                                    const std::vector<std::string>& prefixes) {
  return std::shared_ptr<Cacher>(cache::New(ctx, shared_from_this(), options, prefixes));
}

}  // namespace storage::redis
