/*
 * The client is found by starting at the connection's peer and stepping one hop back per forwarded
 * entry, where an entry is believed only if the hop that reported it is a trusted proxy. The
 * certificate subject depends on the same test, made on the peer alone.
 */
#include "auth/forwarded.h"

#include <optional>

namespace auth {
namespace {

namespace ip = boost::asio::ip;

std::string_view TrimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::optional<ip::address> ParseEntry(std::string_view entry) {
  // Zones name interfaces of the proxy's host, which mean nothing here.
  if (entry.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(entry), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

ip::address ClientAddress(const ip::address& peer,
                          std::span<const std::string_view> x_forwarded_for_values,
                          const AddressSet& trusted_proxies) {
  ip::address hop = peer;
  // Fields are read last to first, since the nearest proxy appends at the end.
  for (auto value = x_forwarded_for_values.rbegin(); value != x_forwarded_for_values.rend();
       ++value) {
    std::string_view rest = *value;
    while (true) {
      if (!trusted_proxies.Contains(hop)) return hop;
      size_t comma = rest.rfind(',');
      std::string_view entry =
          TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        std::optional<ip::address> address = ParseEntry(entry);
        if (!address) return hop;
        hop = *address;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // The leftmost address arrives here untested, as no entry is left that its trust could decide
  // on.
  return hop;
}

std::string ForwardedClientSubject(const ip::address& peer, std::string_view header_value,
                                   const AddressSet& trusted_proxies) {
  if (!trusted_proxies.Contains(peer)) return {};
  return std::string(TrimBlanks(header_value));
}

}  // namespace auth
