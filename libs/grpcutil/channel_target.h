// The gRPC target that Dial dials for an address; a part of Dial, kept apart so that its rules
// can be checked without a channel (a channel does not say what target it was made for).
#pragma once

#include <string>

namespace grpcutil {

// "ipv4:<target>" / "ipv6:<target>" for an IP literal and a port ("10.0.0.5:9090",
// "[::1]:9090"), which then need no name resolution; any other target as it is.
std::string ChannelTarget(const std::string& target);

}  // namespace grpcutil
