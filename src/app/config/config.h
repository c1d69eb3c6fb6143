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

// A payment partner allowed to call the partner API.
struct Partner {
  std::string id;
  std::string description;
  std::vector<std::string> terminals;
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
// billing's and Loki's URLs, the queue URL) has it written as "xxxxx"; the rest is unchanged.
Config WithSecretsMasked(Config config);
Parking WithSecretsMasked(Parking parking);

}  // namespace tolldesk::app::config
