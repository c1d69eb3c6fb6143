/*
 * Checks how AddressSet parses textual ranges, decides membership and prints its ranges back. Rows
 * of a table go through AddressSet::Parse, and the outcome is compared with the row's expectation.
 * MustParse serves the entries that have to parse, while the refusal table calls Parse itself to
 * read the error text.
 */
#include "auth/address_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace auth {
namespace {

// make_address without an error code throws on text it cannot parse, so a mistyped address in a
// table fails the test.
boost::asio::ip::address Ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// A failed parse is reported but does not stop the test: the caller goes on with an empty set.
// error() is read only on failure, because gtest evaluates the streamed operands only then.
AddressSet MustParse(const std::vector<std::string>& entries) {
  auto set = AddressSet::Parse(entries);
  EXPECT_TRUE(set.has_value()) << set.error().text();
  return set.value_or(AddressSet{});
}

TEST(AddressSetTest, ContainsAddressesOfItsRanges) {
  struct Case {
    std::vector<std::string> entries;
    std::string address;
    bool contained;
  };
  const Case cases[] = {
      {{"192.0.2.0/24"}, "192.0.2.0", true},
      {{"192.0.2.0/24"}, "192.0.2.255", true},
      {{"192.0.2.0/24"}, "192.0.3.0", false},
      {{"192.0.2.0/24"}, "192.0.1.255", false},
      {{"10.0.0.0/9"}, "10.127.255.255", true},
      {{"10.0.0.0/9"}, "10.128.0.0", false},
      {{"10.1.2.3"}, "10.1.2.3", true},
      {{"10.1.2.3/32"}, "10.1.2.3", true},
      {{"10.1.2.3"}, "10.1.2.4", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"2001:db8::/33"}, "2001:db8:8000::", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"::/0"}, "2001:db8::1", true},
      // IPv4 ranges hold the mapped forms of their addresses, and mapped ranges hold the
      // IPv4 addresses.
      {{"192.0.2.0/24"}, "::ffff:192.0.2.7", true},
      {{"192.0.2.0/24"}, "::ffff:192.0.3.7", false},
      {{"::ffff:192.0.2.0/120"}, "192.0.2.7", true},
      {{"::ffff:10.1.2.3"}, "10.1.2.3", true},
      // An IPv6 address whose last 32 bits spell an IPv4 range is not that IPv4 address.
      {{"192.0.2.0/24"}, "::192.0.2.7", false},
      {{"192.0.2.0/24"}, "2001:db8::c000:207", false},
      {{"127.0.0.1", "2001:db8::/32", "192.0.2.0/24"}, "192.0.2.1", true},
      {{"127.0.0.1", "2001:db8::/32"}, "192.0.2.1", false},
      {{}, "127.0.0.1", false},
      {{}, "::", false},
  };
  for (const Case& c : cases) {
    AddressSet set = MustParse(c.entries);
    EXPECT_EQ(set.Contains(Ip(c.address)), c.contained)
        << testing::PrintToString(c.entries) << " " << c.address;
  }
}

TEST(AddressSetTest, RefusesBadEntriesByName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(invalid address range "": not an IP address)"},
      {"example.com", R"(invalid address range "example.com": not an IP address)"},
      {"192.0.2", R"(invalid address range "192.0.2": not an IP address)"},
      {"192.0.2.256", R"(invalid address range "192.0.2.256": not an IP address)"},
      {" 10.0.0.1", R"(invalid address range " 10.0.0.1": not an IP address)"},
      {"10.0.0.0/",
       R"(invalid address range "10.0.0.0/": prefix length must be a number from 0 to 32)"},
      {"10.0.0.0/33",
       R"(invalid address range "10.0.0.0/33": prefix length must be a number from 0 to 32)"},
      {"10.0.0.0/-1",
       R"(invalid address range "10.0.0.0/-1": prefix length must be a number from 0 to 32)"},
      {"10.0.0.0/08",
       R"(invalid address range "10.0.0.0/08": prefix length must be a number from 0 to 32)"},
      {"10.0.0.0/8/8",
       R"(invalid address range "10.0.0.0/8/8": prefix length must be a number from 0 to 32)"},
      {"::/129", R"(invalid address range "::/129": prefix length must be a number from 0 to 128)"},
      {"/24", R"(invalid address range "/24": not an IP address)"},
      {"192.0.2.1/24",
       R"(invalid address range "192.0.2.1/24": bits are set past the prefix length (did you mean 192.0.2.0/24?))"},
      {"2001:db8::1/32",
       R"(invalid address range "2001:db8::1/32": bits are set past the prefix length (did you mean 2001:db8::/32?))"},
      {"fe80::1%1", R"(invalid address range "fe80::1%1": IPv6 zones are not supported)"},
  };
  for (const auto& [entry, want] : cases) {
    // A valid entry stands first, so each row also shows that one bad entry refuses the whole list
    // and that the message quotes the bad one.
    auto set = AddressSet::Parse({"127.0.0.1", entry});
    ASSERT_FALSE(set.has_value()) << entry;
    EXPECT_EQ(set.error().text(), want);
  }
}

TEST(AddressSetTest, TextsAreTheRangesInCidrForm) {
  // Ranges come back in the order given, in lower case and with an explicit length, /32 or /128
  // for a lone address. The mapped range loses its 96 leading bits, so /120 becomes /24.
  AddressSet set = MustParse({"10.1.2.3", "2001:DB8::/32", "::ffff:192.0.2.0/120", "::1"});
  EXPECT_EQ(set.Texts(),
            (std::vector<std::string>{"10.1.2.3/32", "2001:db8::/32", "192.0.2.0/24", "::1/128"}));
  EXPECT_FALSE(set.empty());
  EXPECT_TRUE(MustParse({}).empty());
}

}  // namespace
}  // namespace auth
