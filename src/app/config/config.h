// The two YAML documents the service is configured with: the service configuration (`Config`)
// and the parking configuration (`Parking`), their decoding and their YAML form for the log.
//
// Decoding follows the rules every service of the parking applies to these documents: keys the
// record does not have are ignored, absent or null keys leave the field zero, a value of the
// wrong kind fails the whole document with an error naming the line and the key. A duration is
// a text of numbers with units (10m, 90s, 1h30m); a plain number is refused.
//
// Thread-safety: plain values and functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "clog/clog.h"

namespace tolldesk::app::config {

// What a partner must prove on every request that names it; each part is optional, and a
// partner with none of them is taken at its word (its identifier in the body).
struct Credentials {
  // The subject (RFC 2253, "CN=partner-1,O=Bank") or a DNS, e-mail or URI name of the verified
  // client certificate it must present: any one of them.
  std::vector<std::string> client_subjects;
  // HTTP Basic: the user, and the crypt(3) hash of the password (yescrypt, bcrypt or
  // sha512crypt), never the password itself.
  std::string basic_user;
  std::string basic_password_hash;
  // Addresses and ranges (CIDR) it calls from.
  std::vector<std::string> sources;

  bool any() const {
    return !client_subjects.empty() || !basic_user.empty() || !basic_password_hash.empty() ||
           !sources.empty();
  }
};

// A payment partner allowed to call the partner API.
struct Partner {
  std::string id;
  std::string description;
  std::vector<std::string> terminals;
  Credentials credentials = {};
};

// TLS on the HTTP port: on when a certificate and its key are named.
struct Tls {
  std::string cert_file;
  std::string key_file;  // readable by the service's user alone
  // Partners' client certificates are verified against it; none asked for without it.
  std::string client_ca_file;

  bool enabled() const { return !cert_file.empty() || !key_file.empty(); }
};

// Who may reach the HTTP routes, and through whom.
struct Http {
  Tls tls;
  // Proxies (addresses or CIDR ranges) whose X-Forwarded-For and X-Client-Cert-Subject are
  // believed; from any other peer those headers are ignored.
  std::vector<std::string> trusted_proxies;
  // Where pay stations report from (POST /state); empty: from anywhere.
  std::vector<std::string> state_sources;
};

struct Features {
  // The prefix cache keeps answering from its old contents while it reloads a prefix.
  bool persistent_cache = false;
};

// The service configuration.
struct Config {
  std::string id;  // required: an empty one stops the start
  int64_t device = 0;
  std::string description;
  std::string parking_config_url;  // data URL of the parking configuration
  std::vector<Partner> partners;
  Http http;
  std::string billing_url;  // "grpc://host:port"; empty: found through service discovery
  Features features;
  std::optional<clog::Config> logger;  // absent: the logger's defaults
};

struct BusinessLogic {
  // How long a session stays paid after a full payment; zero when not configured.
  base::Duration grace_time{0};
};

// The parking configuration.
struct Parking {
  int64_t id = 0;
  BusinessLogic business_logic;
  std::string queue;  // URL of the message queue
};

// Decoders of the documents. Errors read "yaml: line <n>: cannot decode <value> into <kind> of
// <key path>" for a value of the wrong kind and "yaml: line <n>: <parser message>" for text that
// is not YAML.
base::Result<Config> DecodeConfig(std::string_view yaml);
base::Result<Parking> DecodeParking(std::string_view yaml);

// The documents written back as YAML (block style, every key present, durations as texts such
// as "15m0s"), for the configuration lines of the log.
std::string ToYAML(const Config& config);
std::string ToYAML(const Parking& parking);

// Copies for the log: every address that names a password (the parking configuration's,
// billing's and Loki's URLs, the queue URL) has it written as "xxxxx", and so has every
// partner's password hash; the rest is unchanged.
Config WithSecretsMasked(Config config);
Parking WithSecretsMasked(Parking parking);

}  // namespace tolldesk::app::config
