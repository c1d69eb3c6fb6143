// The contract of the shared key/value store: one client interface over etcd and Redis.
//
// Storager is the whole client; Servicer is the part that service discovery needs and the only
// part handed to the billing and stand clients; Cacher is the in-memory mirror of chosen
// prefixes that lookups read. Keys are texts in path form ("/store/clients/card/0042"); values
// are byte strings, held in std::string.
//
// GetEncoded and SetEncoded take records of any storable type (see encoding.h). They are
// non-virtual templates over the virtual Get and Set, so the interfaces that engines implement
// and tests fake stay free of templates, every engine stores the same JSON for a record, and a
// decode still fills the target the caller provides.
//
// Every operation that may reach the store takes the call context first: it carries
// cancellation, deadlines and the caller's log fields. Failures are returned, never thrown; a
// missing key is ErrDataNotFound (errors.h), reachable through any wrapping.
//
// Thread-safety: implementations are safe for concurrent use from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "storage/encoding.h"
#include "storage/errors.h"
#include "storage/options.h"
#include "storage/record_memo.h"
#include "storage/sd.h"
#include "storage/stats.h"
#include "storage/watcher.h"

namespace storage {

// Version text of the store's data layout, written outside this library.
inline constexpr std::string_view kVersionKey = "/store/version";
// Service records live under this prefix followed by the service ID.
inline constexpr std::string_view kServicesPrefix = "/services/runtime/";
// The etcd lock of a prefix keeps its owner keys under this prefix + the prefix + "/".
inline constexpr std::string_view kLockKeyPrefix = "/store/lock/";
// Lifetime of a registration whose options set no TTL.
inline constexpr base::Duration kDefaultServiceTTL = std::chrono::seconds(30);

// Service discovery.
class Servicer {
 public:
  virtual ~Servicer() = default;

  // Stores the record's JSON under kServicesPrefix + ID so that it expires after the TTL
  // option (kDefaultServiceTTL when 0) unless renewed, and starts a keeper that renews it
  // until DeregisterService of that ID or until `ctx` is done. A record without ID is refused.
  virtual base::Error RegisterService(const base::Context& ctx, const Service& service,
                                      const std::vector<Option>& options) = 0;
  // Stops the keeper of `id`; an ID without a keeper is ignored. Always succeeds.
  virtual base::Error DeregisterService(const base::Context& ctx, std::string_view id) = 0;
  // The record of `id`: "service ID is empty" for an empty ID, ErrDataNotFound when missing.
  virtual base::Result<Service> GetService(const base::Context& ctx, std::string_view id) = 0;
  // Every record under kServicesPrefix in the engine's order, filtered by the options as
  // FilterServices does. No match is an empty list, not an error. While the store is offline the
  // engines answer from the records of their last successful read (ServicesMemory), when there
  // was one.
  virtual base::Result<std::vector<Service>> GetServices(const base::Context& ctx,
                                                         const std::vector<Option>& options) = 0;
  // One available service of `type` (GetServices with WithAvailableService, WithOnlyOne and
  // WithServiceType), or ErrDataNotFound when none matched. The record's State is not looked at.
  virtual base::Result<Service> GetActiveService(const base::Context& ctx, ServiceType type);
};

class Cacher;

// The store client.
class Storager : public Servicer {
 public:
  // Makes sure a connection exists and sends one request to the store.
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // Whether the connection is usable now. Never blocks.
  virtual bool IsOnline() = 0;
  // Closes the connection for every user of this client; always succeeds.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // How the connection has fared; never blocks. An engine that keeps no count reports a store
  // it has never reached.
  virtual ConnectionStats connection_stats() const { return {}; }
  // The value of kVersionKey without surrounding white space; Get's errors pass unchanged, so
  // a missing key is ErrDataNotFound.
  virtual base::Result<std::string> Version(const base::Context& ctx);
  // The record as GetEncoded reads it from kServicesPrefix + ID, the same in every engine.
  base::Result<Service> GetService(const base::Context& ctx, std::string_view id) override;

  // The stored value, or ErrDataNotFound.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view key) = 0;
  // Stores `value`; with a positive TTL option the key expires after that time.
  virtual base::Error Set(const base::Context& ctx, std::string_view key, std::string_view value,
                          const std::vector<Option>& options) = 0;
  // Removes the key (the etcd engine: every key that begins with `key`).
  virtual base::Error Del(const base::Context& ctx, std::string_view key) = 0;
  // The keys under `prefix`, each without the prefix and one leading separator; none gives an
  // empty list.
  virtual base::Result<std::vector<std::string>> Keys(const base::Context& ctx,
                                                      std::string_view prefix) = 0;

  // Takes the distributed lock named after `prefix`, waiting within the engine's limit. An
  // empty prefix is refused.
  virtual base::Error LockPrefix(const base::Context& ctx, std::string_view prefix) = 0;
  // Releases a lock this client took; an empty prefix or one not locked here is an error.
  virtual base::Error UnLockPrefix(const base::Context& ctx, std::string_view prefix) = 0;

  // Watches every key under `prefix` and returns at once with a queue of kEventQueueCapacity
  // events: each creation or change with the new value, each deletion or expiry with
  // `deleted` set. With WithLoadData the existing keys come first, announced by PrefixLoading
  // and followed by PrefixLoaded on the option's queue. The event queue is closed when the
  // watch ends for good, which is when `ctx` is done.
  virtual base::Result<std::shared_ptr<base::Channel<Event>>> RegisterWatcher(
      const base::Context& ctx, std::string_view prefix, const std::vector<Option>& options) = 0;

  // A prefix cache over this store for `prefixes`, living as long as `ctx`. (The type of the
  // options is spelled with its namespace because this member hides it.)
  virtual base::Result<std::shared_ptr<Cacher>> Cache(const base::Context& ctx,
                                                      const storage::Cache& options,
                                                      const std::vector<std::string>& prefixes) = 0;

  // Get, then the JSON value decoded into `target`; the decoder's error is returned as is.
  template <JsonDecodable T>
  base::Error GetEncoded(const base::Context& ctx, std::string_view key, T& target) {
    base::Result<std::string> data = Get(ctx, key);
    if (!data) return data.error();
    return DecodeJsonInto(*data, target);
  }

  // The JSON form of `value`, stored by Set; an encoding error is returned as is.
  template <JsonEncodable T>
  base::Error SetEncoded(const base::Context& ctx, std::string_view key, const T& value,
                         const std::vector<Option>& options) {
    base::Result<std::string> json = EncodeJson(value);
    if (!json) return json.error();
    return Set(ctx, key, *json, options);
  }
};

// The in-memory mirror of chosen prefixes of a store.
class Cacher {
 public:
  virtual ~Cacher() = default;

  // Calls `handler` for every change under `prefix`, which must be one of the cache's
  // prefixes as given (a handler under any other text is never called).
  virtual void AddHandler(std::string_view prefix, EventHandler handler) = 0;
  // Closes the underlying store; always succeeds.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The mirrored value; for a key missing from the mirror, the store's answer while it is
  // online (ErrNotMirrored under MirrorOnly) and ErrDataNotFoundOffline otherwise.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view key) = 0;
  virtual bool IsOnline() = 0;
  // True when every prefix has finished loading.
  virtual bool IsWarm() = 0;
  // The mirrored keys that begin with `prefix`, without it, in no particular order.
  virtual base::Result<std::vector<std::string>> Keys(const base::Context& ctx,
                                                      std::string_view prefix) = 0;
  // Each prefix as it is mirrored now, in the order the cache was given them; none from a
  // cache that keeps no count. Waits only for the map work of one change.
  virtual std::vector<PrefixStats> prefix_stats() const { return {}; }

  // Get, then the JSON value decoded into `target`; the decoder's error is returned as is. A
  // thread that decoded the same bytes under `key` lately copies that record (record_memo.h).
  template <JsonDecodable T>
  base::Error GetEncoded(const base::Context& ctx, std::string_view key, T& target) {
    base::Result<std::string> data = Get(ctx, key);
    if (!data) return data.error();
    return DecodeMemoized(key, *data, target);
  }
};

// `ctx` with the mark that makes a Cacher answer from its mirror alone: a key the mirror does
// not hold is ErrNotMirrored while the store is online (ErrDataNotFoundOffline while it is not),
// never a read from the store. A caller that must not block tries under it first and asks again
// without it, where blocking is allowed, only when the answer is ErrNotMirrored.
base::Context MirrorOnly(const base::Context& ctx);
// Whether `ctx` carries MirrorOnly's mark.
bool IsMirrorOnly(const base::Context& ctx);

// The discovery filter that every engine applies to the records it lists: with
// `available_service` only available records, with `service_type` > 0 only records of that
// type; then with `only_one` and more than one left, exactly one drawn by RandomIndex.
std::vector<Service> FilterServices(std::vector<Service> services, const Options& options);

}  // namespace storage
