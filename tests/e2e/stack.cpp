/*
 * Brings up what the gateway binary needs around it: either etcd with NATS or a single Redis, plus
 * fake billing and stand services. Start launches the servers first, then opens a store client and
 * seeds it, because the seeded records carry addresses known only once the servers run. Args turns
 * the finished stack into a command line for the gateway, and the free functions at the end read
 * back which payments the fake stand service received.
 */
#include "stack.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "storage/client/client.h"
#include "storage/sd.h"

namespace tolldesk::e2e {

// Used as a test name suffix, where GoogleTest accepts only letters, digits and underscores.
const char* BackendName(Backend backend) {
  switch (backend) {
    case Backend::kEtcd: return "Etcd";
    case Backend::kEtcdCluster: return "EtcdCluster";
    case Backend::kRedis: return "Redis";
  }
  return "Unknown";
}

base::Result<std::unique_ptr<Stack>> Stack::Start(Backend backend) {
  // Each early return below destroys a half-built stack, so the destructor checks what exists
  // before using it.
  std::unique_ptr<Stack> s(new Stack());
  s->backend_ = backend;
  std::tie(s->ctx_, s->cancel_) = base::WithCancel(base::Context::Background());

  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/tolldesk-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::New("mkdtemp failed"));
  s->dir_ = tmpl;

  switch (backend) {
    case Backend::kEtcd:
    case Backend::kEtcdCluster: {
      auto etcd = testsupport::EtcdServer::StartCluster(backend == Backend::kEtcd ? 1 : 3);
      if (!etcd) return base::Fail(etcd.error());
      s->etcd_ = *std::move(etcd);
      auto nats = testsupport::NatsServer::Start();
      if (!nats) return base::Fail(nats.error());
      s->nats_ = *std::move(nats);
      break;
    }
    case Backend::kRedis: {
      auto redis = testsupport::RedisServer::Start();
      if (!redis) return base::Fail(redis.error());
      s->redis_ = *std::move(redis);
      break;
    }
  }
  s->billing_ = fakes::FakeBillingServer::Start();
  s->stand_ = fakes::FakeStandServer::Start();
  // These starts report failure as null; Seed dereferences both for their addresses.
  if (!s->billing_ || !s->stand_)
    return base::Fail(base::Error::New("fake gRPC servers did not start"));

  auto store = storage::client::New(s->ctx_, s->StoreURL());
  if (!store) return base::Fail(store.error());
  s->store_ = *std::move(store);
  if (auto err = s->Seed()) return base::Fail(err);
  return s;
}

Stack::~Stack() {
  if (cancel_) cancel_();
  // ctx_ is already cancelled here, so closing takes a fresh context. The servers are members and
  // outlive this body, so the client closes before they go.
  if (store_) store_->Close(base::Context::Background());
  store_.reset();
  if (!dir_.empty()) {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Error Stack::Seed() {
  // The neighbours as they announce themselves in service discovery.
  storage::Service billing;
  billing.id = "tessit-e2e";
  billing.name = "tessit";
  billing.type = storage::ServiceType::kTessit;
  billing.advertise_grpc_address = billing_->address();
  billing.state = storage::ServiceState::kActive;
  billing.available = true;
  billing.start = base::Time::Now();
  // The copy keeps state, availability and start time; the four fields that differ are
  // overwritten.
  storage::Service stand = billing;
  stand.id = "orvane-e2e";
  stand.name = "orvane";
  stand.type = storage::ServiceType::kOrvane;
  stand.advertise_grpc_address = stand_->address();

  ostrel::proto::billing::Charge charge;
  charge.set_cost(kCost);
  billing_->calculate().ReplyWith(charge);

  const std::string start = base::Time::Now()
                                .Add(-std::chrono::hours(1))
                                .Truncate(std::chrono::seconds(1))
                                .FormatRFC3339();
  // The entries form a chain: card 0042 gives client 42, which gives kSessionID, which gives the
  // session. The JSON repeats 0042 and 42 literally, so changing kCard means changing that text
  // too.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"/store/version", "5"},
      {"/services/runtime/" + billing.id, billing.String()},
      {"/services/runtime/" + stand.id, stand.String()},
      {kConfigKey, ServiceConfig(std::string("storage://") + kParkingKey)},
      {kParkingKey, ParkingConfig()},
      // The client and its session as the stand service writes them.
      {std::string("/store/clients/card/") + kCard, "42"},
      {"/store/clients/list/42", R"({"id":42,"card":"0042"})"},
      {"/store/clients/session/42", kSessionID},
      {std::string("/store/sessions/") + kSessionID,
       fmt::format(R"({{"id":"{}","status":1,"client":42,"tariff_selector":1,"start":"{}",)"
                   R"("payments":[{{"uin":"P-before","amount":{}}}]}})",
                   kSessionID, start, kPaidBefore)},
  };
  for (const auto& [key, value] : keys) {
    if (auto err = Put(key, value)) return err;
  }
  return {};
}

base::Error Stack::Put(const std::string& key, const std::string& value) {
  return store_->Set(ctx_, key, value, {});
}

base::Error Stack::Delete(const std::string& key) { return store_->Del(ctx_, key); }

base::Result<std::string> Stack::Get(const std::string& key) { return store_->Get(ctx_, key); }

// The placeholders are filled in order, and a literal brace in this YAML would have to be doubled.
std::string Stack::ServiceConfig(const std::string& parking_url) const {
  return fmt::format(R"(id: {}
device: 12
description: end-to-end gateway
parking_config_url: {}
partners:
  - id: {}
    description: a payment partner
    terminals: [T-1, T-2]
features:
  persistent_cache: true
logger:
  level: trace
  formatter: 1
  output: 1
  fields:
    stack: e2e
)",
                     kServiceID, parking_url, kPartnerID);
}

// The five minutes here are what the partner day test expects between payment and
// AnticipatedStopTime.
std::string Stack::ParkingConfig() const {
  return fmt::format("id: 1\nbusiness_logic:\n  grace_time: 5m\nqueue: {}\n", QueueURL());
}

std::string Stack::StoreURL(const std::string& query) const {
  if (backend_ == Backend::kRedis) return redis_->url(query);
  std::string url = "etcd://";
  for (size_t i = 0; i < etcd_.size(); ++i) url += (i == 0 ? "" : ",") + etcd_[i]->endpoint();
  return query.empty() ? url : url + "?" + query;
}

std::string Stack::QueueURL() const {
  return backend_ == Backend::kRedis ? redis_->url() : nats_->url();
}

std::string Stack::WriteFile(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

// The program name is left out, as Process prepends it. Repeated calls pass the same dir_, which
// lets a restarted gateway find its predecessor's outbox.
std::vector<std::string> Stack::Args(const std::string& config_url, uint16_t port,
                                     const std::string& storage_query) const {
  return {"-config",
          config_url,
          "-storage",
          StoreURL(storage_query),
          "-port",
          std::to_string(port),
          "-advertise-address",
          "127.0.0.1:" + std::to_string(port),
          "-path",
          dir_};
}

// Repeated deliveries stay in the list as duplicates.
std::vector<std::string> DeliveredPayments(fakes::FakeStandServer& stand) {
  std::vector<std::string> uins;
  for (const auto& request : stand.add_payments().Requests()) {
    if (request.session() != kSessionID) continue;
    for (const auto& payment : request.payments()) uins.push_back(payment.uin());
  }
  return uins;
}

bool WaitForPayment(fakes::FakeStandServer& stand, const std::string& uin,
                    std::chrono::seconds limit) {
  auto delivered = [&] {
    auto uins = DeliveredPayments(stand);
    return std::find(uins.begin(), uins.end(), uin) != uins.end();
  };
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    // Counted before the check: a call landing between the check and the wait already satisfies
    // calls + 1, so it isn't slept through.
    size_t calls = stand.add_payments().Calls();
    if (delivered()) return true;
    stand.add_payments().WaitForCalls(calls + 1, std::chrono::milliseconds(500));
  }
  // Catches a payment that arrived during the last wait, which may overrun the limit by up to half
  // a second.
  return delivered();
}

}  // namespace tolldesk::e2e
