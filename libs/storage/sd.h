// The service-discovery record that every service of the parking publishes about itself under
// "/services/runtime/" + ID, its JSON wire form, the code tables of service kinds and run
// states, and the random generator that discovery draws from.
//
// Thread-safety: the record is a plain value; RandomIndex may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace storage {

// Kind of service. Codes above the named ones occur (newer services); they are kept as numbers.
enum class ServiceType : int64_t {
  kUnknown = 0,
  kOrvane = 1,    // the stand service
  kTolldesk = 2,  // this gateway
  kTessit = 3,    // the billing service
  kBrumel = 4,
  kZiffor = 5,
  kDovlet = 6,
  kReserved = 7,
  kQuarn = 8,
  kVistrel = 9,
  kHestor = 10,  // pay stations
  kLumbard = 11,
  kCrestel = 12,
};

// Run state a service publishes; discovery does not look at it.
enum class ServiceState : int64_t {
  kStopped = 0,
  kInactive = 1,
  kActive = 2,
  kError = 3,
};

// The name of a listed code; any other code (also a negative one) as a decimal number.
std::string String(ServiceType type);
std::string String(ServiceState state);

struct Service {
  std::string id;  // the key suffix under "/services/runtime/"
  std::string description;
  std::string name;
  ServiceType type = ServiceType::kUnknown;
  int64_t device = 0;  // device the service is bound to
  std::string config_url;
  std::string advertise_address;       // host:port of the HTTP interface
  std::string advertise_grpc_address;  // host:port of the gRPC interface
  base::Time start;
  std::string version;
  std::string commit;
  ServiceState state = ServiceState::kStopped;
  // A JSON value (object, array, text, number or literal) as JSON text; empty for none.
  std::string config;
  bool available = false;  // offers itself to the others

  // The JSON form; empty when it cannot be encoded (a config that is not JSON).
  std::string String() const;

  friend bool operator==(const Service&, const Service&) = default;
};

// The JSON form: keys in field order, every key but "start" left out when empty, "config" as
// the compacted JSON value itself, '<', '>' and '&' escaped everywhere. Fails when `config`
// is not valid JSON.
base::Result<std::string> ToJson(const Service& service);

// Reads the JSON form into `out` (keys matched regardless of case, unknown keys ignored);
// "config" keeps the value's JSON text exactly as it stands in `json`.
base::Error FromJson(std::string_view json, Service& out);

// A number drawn uniformly from [0, n) (0 for n <= 1) from the process-wide generator, which is
// seeded once at start with the current Unix time in whole seconds.
int64_t RandomIndex(int64_t n);

}  // namespace storage
