// A set of IP address ranges, such as the sources a partner may call from or the proxies whose
// forwarding headers are believed.
//
// An IPv4 address and its IPv4-mapped IPv6 form (::ffff:192.0.2.1) are the same address here,
// both in the ranges and in the addresses looked up, because a dual-stack listener reports IPv4
// peers in the mapped form. An empty set contains nothing; what an empty list means for the
// caller ("anyone" or "no one") is the caller's decision.
//
// Thread-safety: immutable after Parse; may be read from any number of threads.
#pragma once

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace auth {

class AddressSet {
 public:
  // The empty set.
  AddressSet() = default;

  // Reads each entry as a range in CIDR form ("192.0.2.0/24", "2001:db8::/32") or as one
  // address ("10.1.2.3", "::1"). A range with bits set past its prefix ("192.0.2.1/24") is
  // refused as a likely typo, and so is an IPv6 zone ("fe80::1%eth0"). The error names the
  // first bad entry: `invalid address range "<entry>": <reason>`.
  static base::Result<AddressSet> Parse(const std::vector<std::string>& entries);

  bool Contains(const boost::asio::ip::address& address) const;

  bool empty() const { return ranges_.empty(); }
  // The ranges in CIDR form, in their order of configuration, for printing a configuration.
  std::vector<std::string> Texts() const;

 private:
  // Every range is kept as an IPv6 range; an IPv4 range as its mapped form with the prefix
  // length raised by 96, so one comparison serves both families.
  struct Range {
    std::array<uint8_t, 16> bytes;
    int prefix;
    bool print_as_v4;
  };

  std::vector<Range> ranges_;
};

}  // namespace auth
