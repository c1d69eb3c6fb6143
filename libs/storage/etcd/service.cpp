// Service registration and discovery of the etcd engine.
#include <condition_variable>
#include <utility>

#include "base/strings.h"
#include "base/sync.h"
#include "clog/clog.h"
#include "storage/etcd/client.h"

namespace storage::etcd {

// The keeper of one registration: writes the record with a fresh lease, listens to the lease's
// keep-alive answers and writes again when none came for one TTL.
class Client::ServiceKeeper {
 public:
  ServiceKeeper(Client* client, std::string id, std::string record, base::Duration ttl)
      : client_(client), id_(std::move(id)), record_(std::move(record)), ttl_(ttl) {}

  // Fires the stop signal; the keeper revokes the lease and leaves.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Waits until the keeper has left (or has never been started and was stopped).
  bool WaitFinished(const base::Context& ctx, base::Duration limit) {
    return finished_.WaitFor(ctx, limit);
  }
  void MarkFinished() { finished_.Fire(); }

  base::Error Write(const base::Context& ctx);
  void Run(const base::Context& ctx);

 private:
  void OnKeepAlive(uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;  // an answer of a stream already replaced
    ++responses_;
    cv_.notify_all();
  }

  Client* const client_;
  const std::string id_;
  const std::string record_;  // the same bytes for every write
  const base::Duration ttl_;
  base::Signal finished_;

  // Written by the registering call's first Write and then only by the keeper task.
  int64_t lease_id_ = 0;
  std::unique_ptr<KeepAlive> keep_alive_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // guarded by mu_: the keep-alive stream answers count for
  uint64_t responses_ = 0;   // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
};

base::Error Client::ServiceKeeper::Write(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.RegisterService")}, {"service", id_}});
  log.Tracef("service register started");
  struct Done {
    clog::LogEntry& log;
    ~Done() { log.Tracef("service register completed"); }
  } done{log};

  if (client_->current() == nullptr) return base::Error::New("etcd connection is absent");
  if (!client_->isConnected()) return ErrStorageOffline;
  std::shared_ptr<Conn> conn = client_->current();
  if (conn == nullptr) return ErrStorageOffline;

  lease_id_ = client_->getLease(ctx, ttl_);
  pb::PutRequest put;
  put.set_key(std::string(kServicesPrefix) + id_);
  put.set_value(record_);
  put.set_lease(lease_id_);
  if (auto resp = conn->Put(ctx, put); !resp) {
    return base::Error::Wrap("put service data error", resp.error());
  }

  // The previous stream (if any) is dropped before the new one counts.
  std::unique_ptr<KeepAlive> old = std::move(keep_alive_);
  old.reset();
  if (lease_id_ == 0) return {};  // written without lease: nothing to keep alive
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  keep_alive_ = std::make_unique<KeepAlive>(
      conn, ctx, lease_id_, [this, generation](int64_t) { OnKeepAlive(generation); }, [] {});
  return {};
}

void Client::ServiceKeeper::Run(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.RegisterService")}, {"service", id_}});
  log.Tracef("connecting timer: {}", base::FormatDuration(ttl_));
  base::Clock::time_point fires = base::Clock::now() + ttl_;
  uint64_t seen = 0;
  {
    base::CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    seen = responses_;
    while (true) {
      cv_.wait_until(lock, fires, [&] { return stopped_ || ctx.Done() || responses_ != seen; });
      if (stopped_) {
        log.Tracef("service stopped");
        break;
      }
      if (ctx.Done()) break;
      if (responses_ != seen) {
        seen = responses_;
        log.Tracef("service keepalive: {}", id_);
        fires = base::Clock::now() + ttl_;
        continue;
      }
      if (base::Clock::now() < fires) continue;
      lock.unlock();
      log.Warnf("connecting timer was fired");
      if (client_->isConnected()) {
        if (base::Error err = Write(ctx); err) log.Errorf("update service error: {}", err.text());
      }
      fires = base::Clock::now() + ttl_;
      lock.lock();
      seen = responses_;
    }
  }
  keep_alive_.reset();
  if (std::shared_ptr<Conn> conn = client_->current(); conn != nullptr && lease_id_ != 0) {
    // Under the registration context: after a stop this deletes the record at once; after the
    // context's end it cannot run and the record lapses with its lease.
    if (base::Error err = conn->LeaseRevoke(ctx, lease_id_, client_->requestOptions()); err) {
      log.Errorf("service lease revoke error: {}", err.text());
    }
  }
  log.Tracef("service deregistered");
}

base::Error Client::RegisterService(const base::Context& ctx, const Service& service,
                                    const std::vector<Option>& options) {
  if (service.id.empty()) return base::Error::New("service ID is empty");
  const Options opts = GetOptions(options);
  const base::Duration ttl = opts.ttl == base::Duration::zero() ? kDefaultServiceTTL : opts.ttl;
  base::Result<std::string> record = ToJson(service);
  if (!record) return base::Error::Wrap("marshal service data error", record.error());

  auto keeper = std::make_shared<ServiceKeeper>(this, service.id, std::move(*record), ttl);
  std::shared_ptr<ServiceKeeper> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = stops_[service.id];
    replaced = std::exchange(slot, keeper);
  }
  // Two keepers of one ID would keep renewing the record after its deregistration.
  if (replaced) replaced->Stop();

  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.RegisterService")}, {"service", service.id}});
  if (base::Error err = keeper->Write(ctx); err) {
    log.Errorf("init update service error: {}", err.text());
  }
  log.Tracef("service registered");
  tasks_.Start(ctx, "etcd-service", [keeper](const base::Context& c) {
    keeper->Run(c);
    keeper->MarkFinished();
  });
  return {};
}

base::Error Client::DeregisterService(const base::Context& ctx, std::string_view id) {
  std::shared_ptr<ServiceKeeper> keeper;
  {
    std::lock_guard lock(mu_);
    auto it = stops_.find(id);
    if (it == stops_.end()) return {};
    keeper = std::move(it->second);
    stops_.erase(it);
  }
  keeper->Stop();
  // The record is gone once the keeper has revoked its lease; callers may rely on that.
  keeper->WaitFinished(ctx, config_.request_timeout);
  return {};
}

base::Result<Service> Client::GetService(const base::Context& ctx, std::string_view id) {
  if (id.empty()) return base::Fail(base::Error::New("service ID is empty"));
  Service service;
  if (base::Error err = GetEncoded(ctx, std::string(kServicesPrefix) + std::string(id), service);
      err) {
    return base::Fail(err);
  }
  return service;
}

base::Result<std::vector<Service>> Client::GetServices(const base::Context& ctx,
                                                       const std::vector<Option>& options) {
  base::Result<std::vector<Service>> services = readServices(ctx);
  if (services) {
    services_memory_.Remember(*services);
  } else {
    // A read that failed for any other reason than its caller's own end did not reach the
    // store: a member down, a connection refused or timed out before the client calls it offline.
    const bool offline = !ctx.Done();
    services = services_memory_.Recall(ctx, services.error(), offline);
    if (!services) return base::Fail(services.error());
  }
  return FilterServices(*std::move(services), GetOptions(options));
}

base::Result<std::vector<Service>> Client::readServices(const base::Context& ctx) {
  std::shared_ptr<Conn> conn = online();
  if (conn == nullptr) return base::Fail(ErrStorageOffline);
  pb::RangeRequest request;
  request.set_key(std::string(kServicesPrefix));
  request.set_range_end(PrefixEnd(kServicesPrefix));
  base::Result<pb::RangeResponse> resp = conn->Range(ctx, request, requestOptions());
  if (!resp) return base::Fail(resp.error());
  std::vector<Service> services;
  services.reserve(resp->kvs_size());
  for (const auto& kv : resp->kvs()) {
    Service service;
    if (FromJson(kv.value(), service)) continue;  // not a record: left out
    services.push_back(std::move(service));
  }
  return services;
}

}  // namespace storage::etcd
