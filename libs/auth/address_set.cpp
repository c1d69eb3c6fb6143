/*
 * Each range text becomes a 16-byte network and a prefix length in Parse, so a lookup only has to
 * compare leading bits. Parse and Contains put their addresses through the same mapping to IPv6
 * bytes, and Texts undoes it for the ranges flagged as IPv4. Ranges are neither merged nor sorted:
 * a lookup walks them in order and stops at the first match.
 */
#include "auth/address_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/strings.h"

namespace auth {
namespace {

namespace ip = boost::asio::ip;

constexpr int kMappedPrefix = 96;

std::array<uint8_t, 16> MappedBytes(const ip::address& address) {
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// True when the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  // A prefix of 20 compares two whole bytes, then the third under the mask 0xF0.
  int full = prefix / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = prefix % 8;
  // This return also keeps a[full] in bounds: a prefix of 128 gives full = 16, one past the last
  // byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// The prefix length after the slash: decimal digits without a sign or a leading zero.
bool ParsePrefix(std::string_view text, int max, int* out) {
  // Three digits at most cannot overflow an int; 999 gets through here and is refused against max
  // below.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out <= max;
}

}  // namespace

base::Result<AddressSet> AddressSet::Parse(const std::vector<std::string>& entries) {
  AddressSet set;
  set.ranges_.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto fail = [&](std::string_view reason) {
      return base::Fail(base::Error::New(
          fmt::format("invalid address range {}: {}", base::Quote(entry), reason)));
    };
    std::string_view text = entry;
    size_t slash = text.find('/');
    std::string_view address_text = text.substr(0, slash);
    if (address_text.find('%') != std::string_view::npos) {
      return fail("IPv6 zones are not supported");
    }
    boost::system::error_code ec;
    ip::address address = ip::make_address(std::string(address_text), ec);
    if (ec) return fail("not an IP address");
    const int max = address.is_v4() ? 32 : 128;
    int prefix = max;
    // A bare address keeps prefix = max, a range of one address; a slash with nothing after it is
    // refused.
    if (slash != std::string_view::npos && !ParsePrefix(text.substr(slash + 1), max, &prefix)) {
      return fail(fmt::format("prefix length must be a number from 0 to {}", max));
    }
    // A mapped range that lies within ::ffff:0:0/96 is printed as the IPv4 range it is.
    Range range{MappedBytes(address), address.is_v4() ? prefix + kMappedPrefix : prefix,
                address.is_v4() || (address.to_v6().is_v4_mapped() && prefix >= kMappedPrefix)};
    std::array<uint8_t, 16> network{};
    for (int bit = 0; bit < range.prefix; ++bit) {
      network[bit / 8] |= range.bytes[bit / 8] & (0x80 >> (bit % 8));
    }
    if (network != range.bytes) {
      // An IPv4 entry has a prefix of at least 96, so its mapped head survives the masking and the
      // conversion back does not throw.
      ip::address base_address =
          address.is_v4() ? ip::address(ip::make_address_v4(ip::v4_mapped, ip::address_v6(network)))
                          : ip::address(ip::address_v6(network));
      return fail(fmt::format("bits are set past the prefix length (did you mean {}/{}?)",
                              base_address.to_string(), prefix));
    }
    set.ranges_.push_back(range);
  }
  return set;
}

bool AddressSet::Contains(const ip::address& address) const {
  const std::array<uint8_t, 16> bytes = MappedBytes(address);
  for (const Range& range : ranges_) {
    if (SamePrefix(bytes, range.bytes, range.prefix)) return true;
  }
  return false;
}

std::vector<std::string> AddressSet::Texts() const {
  std::vector<std::string> out;
  out.reserve(ranges_.size());
  for (const Range& range : ranges_) {
    ip::address_v6 v6(range.bytes);
    // The flag is set only for prefixes of 96 and up, so the subtraction below cannot go negative.
    if (range.print_as_v4) {
      out.push_back(fmt::format("{}/{}", ip::make_address_v4(ip::v4_mapped, v6).to_string(),
                                range.prefix - kMappedPrefix));
    } else {
      out.push_back(fmt::format("{}/{}", v6.to_string(), range.prefix));
    }
  }
  return out;
}

}  // namespace auth
