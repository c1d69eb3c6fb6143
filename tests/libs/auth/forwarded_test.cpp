#include "auth/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace auth {
namespace {

boost::asio::ip::address Ip(const std::string& text) { return boost::asio::ip::make_address(text); }

AddressSet Trusted() {
  auto set = AddressSet::Parse({"10.0.0.0/8", "2001:db8:1::/48"});
  EXPECT_TRUE(set.has_value());
  return set.value_or(AddressSet{});
}

TEST(ClientAddressTest, FollowsTrustedProxiesOnly) {
  struct Case {
    std::string peer;
    std::vector<std::string_view> forwarded;
    std::string want;
  };
  const Case cases[] = {
      // A client that is no proxy cannot choose its address by a header.
      {"198.51.100.7", {"203.0.113.1"}, "198.51.100.7"},
      {"198.51.100.7", {}, "198.51.100.7"},
      {"::ffff:198.51.100.7", {"203.0.113.1"}, "::ffff:198.51.100.7"},
      // A trusted proxy's peer is the rightmost entry; what the client wrote further left is
      // not believed.
      {"10.0.0.1", {"203.0.113.1"}, "203.0.113.1"},
      {"10.0.0.1", {"1.1.1.1, 203.0.113.1"}, "203.0.113.1"},
      {"::ffff:10.0.0.1", {"203.0.113.1"}, "203.0.113.1"},
      {"2001:db8:1::5", {"2001:db8:2::9"}, "2001:db8:2::9"},
      // A chain of trusted proxies is walked through, also across several fields.
      {"10.0.0.1", {"1.1.1.1, 203.0.113.1, 10.0.0.3, 10.0.0.2"}, "203.0.113.1"},
      {"10.0.0.1", {"1.1.1.1, 203.0.113.1", "10.0.0.3,10.0.0.2"}, "203.0.113.1"},
      {"10.0.0.1", {"203.0.113.1,,\t10.0.0.2 , "}, "203.0.113.1"},
      {"10.0.0.1", {"203.0.113.1", "", "2001:db8:1::2"}, "203.0.113.1"},
      // Only trusted hops: the farthest one seen.
      {"10.0.0.1", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {"10.0.0.1", {}, "10.0.0.1"},
      {"10.0.0.1", {""}, "10.0.0.1"},
      // An entry that is not an address stops the walk at the last trusted hop.
      {"10.0.0.1", {"203.0.113.1, garbage"}, "10.0.0.1"},
      {"10.0.0.1", {"203.0.113.1, unknown, 10.0.0.2"}, "10.0.0.2"},
      {"10.0.0.1", {"203.0.113.1:4711"}, "10.0.0.1"},
      {"10.0.0.1", {"[2001:db8:2::9]"}, "10.0.0.1"},
      {"10.0.0.1", {"fe80::1%1"}, "10.0.0.1"},
      {"10.0.0.1", {"garbage, 203.0.113.1"}, "203.0.113.1"},
  };
  const AddressSet trusted = Trusted();
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(Ip(c.peer), c.forwarded, trusted), Ip(c.want))
        << c.peer << " " << testing::PrintToString(c.forwarded);
  }
  // Without trusted proxies no header counts.
  std::vector<std::string_view> forwarded = {"203.0.113.1"};
  EXPECT_EQ(ClientAddress(Ip("10.0.0.1"), forwarded, AddressSet{}), Ip("10.0.0.1"));
}

TEST(ForwardedClientSubjectTest, ComesFromTrustedProxiesOnly) {
  const AddressSet trusted = Trusted();
  EXPECT_EQ(ForwardedClientSubject(Ip("10.0.0.1"), " CN=partner,O=Example ", trusted),
            "CN=partner,O=Example");
  EXPECT_EQ(ForwardedClientSubject(Ip("::ffff:10.0.0.1"), "CN=partner", trusted), "CN=partner");
  EXPECT_EQ(ForwardedClientSubject(Ip("10.0.0.1"), "", trusted), "");
  EXPECT_EQ(ForwardedClientSubject(Ip("198.51.100.7"), "CN=partner", trusted), "");
  EXPECT_EQ(ForwardedClientSubject(Ip("10.0.0.1"), "CN=partner", AddressSet{}), "");
  EXPECT_EQ(kClientCertSubjectHeader, "X-Client-Cert-Subject");
}

}  // namespace
}  // namespace auth
