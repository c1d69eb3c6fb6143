// The machine's host name, as log sinks name the sender.
#pragma once

#include <optional>
#include <string>

namespace clog {

// Empty when the system does not give one.
std::optional<std::string> Hostname();

}  // namespace clog
