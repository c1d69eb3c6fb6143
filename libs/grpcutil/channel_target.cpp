/*
 * Puts a scheme before a target only when a numeric port follows an address that inet_pton
 * accepts; other forms come back unchanged.
 */
#include "grpcutil/channel_target.h"

#include <arpa/inet.h>

#include <string_view>

namespace grpcutil {

std::string ChannelTarget(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return target;
  const std::string_view port = std::string_view(target).substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return target;
  std::string host = target.substr(0, colon);
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return "ipv4:" + target;
  // The brackets come off for inet_pton only, so "[::1]:9090" gives "ipv6:[::1]:9090".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), address) == 1) return "ipv6:" + target;
  }
  return target;
}

}  // namespace grpcutil
