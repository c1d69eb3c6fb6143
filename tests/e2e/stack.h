// The world around the gateway for end-to-end runs: a real store and queue (etcd with
// nats-server, or one redis-server for both), fake billing and stand gRPC services registered
// in service discovery as the neighbours register themselves, the store schema version, both
// configurations (under store keys and in files), and one client with an open session written
// as the stand service writes them.
//
// Thread-safety: used by one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fakes/fake_billing_server.h"
#include "fakes/fake_stand_server.h"
#include "storage/storage.h"
#include "support/etcd_server.h"
#include "support/nats/nats_server.h"
#include "support/redis/redis_server.h"

namespace tolldesk::e2e {

inline constexpr const char* kServiceID = "tolldesk-e2e";
inline constexpr const char* kPartnerID = "partner-1";
inline constexpr const char* kConfigKey = "/config/tolldesk";
inline constexpr const char* kParkingKey = "/config/parking";
// The card of the demo client (id 42) with its open session.
inline constexpr const char* kCard = "0042";
inline constexpr const char* kSessionID = "S-e2e-1";
// What the fake billing service charges for any session, and what was paid before.
inline constexpr uint32_t kCost = 300;
inline constexpr uint32_t kPaidBefore = 100;

// The servers behind the store and the queue URLs the gateway is given.
enum class Backend {
  kEtcd,         // store on etcd, queue on nats-server
  kEtcdCluster,  // store on a cluster of three etcd members, queue on nats-server
  kRedis,        // store and queue on one redis-server
};

// "Etcd" or "Redis", usable as a test name.
const char* BackendName(Backend backend);
// How test output shows a backend.
inline void PrintTo(Backend backend, std::ostream* os) { *os << BackendName(backend); }

class Stack {
 public:
  // Starts everything and writes the store; fails with the first thing that did not work.
  static base::Result<std::unique_ptr<Stack>> Start(Backend backend = Backend::kEtcd);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  base::Error Put(const std::string& key, const std::string& value);
  base::Error Delete(const std::string& key);
  // The value under `key`, or the store's error (ErrDataNotFound when missing).
  base::Result<std::string> Get(const std::string& key);

  // The service configuration in YAML with the parking configuration's data URL.
  std::string ServiceConfig(const std::string& parking_url) const;
  std::string ParkingConfig() const;
  // Writes `text` into a file of the temporary folder; returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;

  // The command line of the gateway: configuration URL, this store (with `storage_query`
  // appended to its URL when not empty), HTTP port, the temporary folder as data path.
  std::vector<std::string> Args(const std::string& config_url, uint16_t port,
                                const std::string& storage_query = "") const;

  // The store's URL, "?<query>" appended when not empty.
  std::string StoreURL(const std::string& query = "") const;
  // The queue's URL, as the parking configuration gives it.
  std::string QueueURL() const;

  Backend backend() const { return backend_; }
  const std::string& dir() const { return dir_; }
  // Only with an etcd backend: the (first) member, and member `i` of a cluster.
  testsupport::EtcdServer& etcd() { return *etcd_.front(); }
  testsupport::EtcdServer& etcdMember(size_t i) { return *etcd_.at(i); }
  testsupport::NatsServer& nats() { return *nats_; }
  // Only with Backend::kRedis.
  testsupport::RedisServer& redis() { return *redis_; }
  fakes::FakeBillingServer& billing() { return *billing_; }
  fakes::FakeStandServer& stand() { return *stand_; }
  storage::Storager& store() { return *store_; }

 private:
  Stack() = default;
  base::Error Seed();

  Backend backend_ = Backend::kEtcd;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string dir_;
  std::vector<std::unique_ptr<testsupport::EtcdServer>> etcd_;
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<fakes::FakeBillingServer> billing_;
  std::unique_ptr<fakes::FakeStandServer> stand_;
  std::shared_ptr<storage::Storager> store_;
};

// The UINs of the payments the stand service received for the demo session, in arrival order
// (a payment delivered twice shows twice).
std::vector<std::string> DeliveredPayments(fakes::FakeStandServer& stand);
// True once the stand service received the payment `uin` for the demo session; false when
// `limit` passed first.
bool WaitForPayment(fakes::FakeStandServer& stand, const std::string& uin,
                    std::chrono::seconds limit);

}  // namespace tolldesk::e2e
