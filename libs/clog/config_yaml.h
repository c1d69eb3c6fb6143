// Reads the `logger` section of the service configuration from YAML.
#pragma once

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "clog/clog.h"

namespace clog {

// Keys in lower case: level, disabletimestamp, formatter, output, reportcaller, fields,
// graylog (connect, fields), loki (connect, batchwait, batchsize, labels); unknown keys are
// ignored. The level must be one of the level names (a numeral is not); without it the level
// is panic. A null node gives the defaults. Fails on a value of the wrong kind, naming the key.
base::Result<Config> DecodeConfig(const YAML::Node& node);

}  // namespace clog
