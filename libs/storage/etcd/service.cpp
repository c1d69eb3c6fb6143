// Service registration and discovery of the etcd engine.
#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/strings.h"
#include "base/sync.h"
#include "clog/clog.h"
#include "storage/etcd/client.h"

namespace storage::etcd {

namespace {

// The longest a keeper that leaves waits for its lease's revoke; a record whose revoke does not
// come through lapses with its lease.
constexpr base::Duration kRevokeLimit = std::chrono::milliseconds(500);

}  // namespace

// The keeper of one registration: writes the record with a fresh lease, listens to the lease's
// keep-alive answers and writes again when none came for one TTL or the lease is gone. A
// keep-alive stream that breaks while the lease lives (its member was lost) is opened again on
// the client's current member, so the record outlives the member.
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
  void OnKeepAliveEnd(uint64_t generation, bool lease_gone) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    ended_ = lease_gone ? End::kLeaseGone : End::kStreamLost;
    cv_.notify_all();
  }
  // A keep-alive stream for `lease_id_` on `conn`, replacing the previous one.
  void KeepAliveOn(const base::Context& ctx, const std::shared_ptr<Conn>& conn);
  // After the keep-alive stream ended: a new lease and record when the lease is gone, else
  // the same lease kept alive through the current member.
  void Resume(const base::Context& ctx, const clog::LogEntry& log, bool lease_gone);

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
  enum class End { kNone, kStreamLost, kLeaseGone };
  End ended_ = End::kNone;  // guarded by mu_: how the current keep-alive stream ended
};

base::Error Client::ServiceKeeper::Write(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.RegisterService")}, {"service", id_}});
  log.Tracef("service register started");
  struct Done {
    clog::LogEntry& log;
    ~Done() { log.Tracef("service register completed"); }
  } done{log};

  // The client is without a connection only while no member answers; the keeper's timer
  // writes the record once one does.
  if (!client_->isConnected()) return ErrStorageOffline;

  pb::PutRequest put;
  put.set_key(std::string(kServicesPrefix) + id_);
  put.set_value(record_);
  std::shared_ptr<Conn> written;
  base::Result<pb::PutResponse> resp =
      client_->OnMember<pb::PutResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        lease_id_ = client_->getLease(ctx, *conn, ttl_);
        put.set_lease(lease_id_);
        written = conn;
        return conn->Put(ctx, put);
      });
  if (!resp) return base::Error::Wrap("put service data error", resp.error());
  KeepAliveOn(ctx, written);
  return {};
}

void Client::ServiceKeeper::KeepAliveOn(const base::Context& ctx,
                                        const std::shared_ptr<Conn>& conn) {
  // The previous stream (if any) is dropped before the new one counts.
  std::unique_ptr<KeepAlive> old = std::move(keep_alive_);
  old.reset();
  if (lease_id_ == 0) return;  // written without lease: nothing to keep alive
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    ended_ = End::kNone;
  }
  keep_alive_ = std::make_unique<KeepAlive>(
      conn, ctx, lease_id_, [this, generation](int64_t) { OnKeepAlive(generation); },
      [this, generation](bool lease_gone) { OnKeepAliveEnd(generation, lease_gone); });
}

void Client::ServiceKeeper::Resume(const base::Context& ctx, const clog::LogEntry& log,
                                   bool lease_gone) {
  if (lease_gone) {
    log.Warnf("service lease is gone");
    if (base::Error err = Write(ctx); err) log.Errorf("update service error: {}", err.text());
    return;
  }
  // Offline: nothing to resume on; the timer writes the record once the store is back.
  if (std::shared_ptr<Conn> conn = client_->Current(); conn != nullptr) KeepAliveOn(ctx, conn);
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
    // A stream that ends again at once is not opened again before this.
    base::Clock::time_point resume_at = base::Clock::now();
    while (true) {
      cv_.wait_until(lock, fires, [&] {
        return stopped_ || ctx.Done() || responses_ != seen ||
               (ended_ != End::kNone && base::Clock::now() >= resume_at);
      });
      if (stopped_) {
        log.Tracef("service stopped");
        break;
      }
      if (ctx.Done()) break;
      if (ended_ != End::kNone && base::Clock::now() >= resume_at) {
        const bool lease_gone = ended_ == End::kLeaseGone;
        ended_ = End::kNone;
        lock.unlock();
        Resume(ctx, log, lease_gone);
        resume_at = base::Clock::now() + kKeeperPeriod;
        lock.lock();
        continue;
      }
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
  if (std::shared_ptr<Conn> conn = client_->Current(); conn != nullptr && lease_id_ != 0) {
    // The revoke deletes the record at once, so discovery drops a stopped service instead of
    // offering it for the rest of its lease. It runs under a time limit of its own: the
    // registration context has usually ended by now (that is how a service stops), and a
    // process that stops gives its tasks little time.
    CallOptions options = client_->RequestOptions();
    options.timeout = std::min(options.timeout.value_or(kRevokeLimit), kRevokeLimit);
    if (base::Error err = conn->LeaseRevoke(base::Context::Background(), lease_id_, options); err) {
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

base::Result<std::vector<Service>> Client::GetServices(const base::Context& ctx,
                                                       const std::vector<Option>& options) {
  base::Result<std::vector<Service>> services = ReadServices(ctx);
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

base::Result<std::vector<Service>> Client::ReadServices(const base::Context& ctx) {
  pb::RangeRequest request;
  request.set_key(std::string(kServicesPrefix));
  request.set_range_end(PrefixEnd(kServicesPrefix));
  // Served by the member in use from what it has applied, without a round through the leader:
  // priced checks make this read all the time, and a record it misses by a few milliseconds is
  // one that was written or lapsed just then. A member without a leader refuses it instead of
  // answering from a copy that may have stopped following the cluster.
  request.set_serializable(true);
  base::Result<pb::RangeResponse> resp =
      OnMember<pb::RangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        return conn->Range(ctx, request, RequestOptions(/*require_leader=*/true));
      });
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
