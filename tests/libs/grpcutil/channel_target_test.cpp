/*
 * Checks that ChannelTarget puts "ipv4:" or "ipv6:" before a literal address with a numeric port
 * and gives other text back unchanged.
 */
#include "grpcutil/channel_target.h"

#include <gtest/gtest.h>

#include <string>

namespace grpcutil {
namespace {

TEST(ChannelTargetTest, IpLiteralsAreDialledWithoutNameResolution) {
  const struct {
    std::string target;
    std::string want;
  } cases[] = {
      {"127.0.0.1:9090", "ipv4:127.0.0.1:9090"},
      {"10.20.30.40:1", "ipv4:10.20.30.40:1"},
      {"[::1]:9090", "ipv6:[::1]:9090"},
      {"[fe80::1:2]:50051", "ipv6:[fe80::1:2]:50051"},
      // Names, and anything that is not exactly an address and a port, go as they are.
      {"billing:9090", "billing:9090"},
      {"billing.local:9090", "billing.local:9090"},
      {"localhost:9090", "localhost:9090"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1:"},
      {"127.0.0.1:90x", "127.0.0.1:90x"},
      {"300.0.0.1:9090", "300.0.0.1:9090"},
      {"::1:9090", "::1:9090"},
      {"[::1]", "[::1]"},
      {"dns:///billing:9090", "dns:///billing:9090"},
      {"ipv4:127.0.0.1:9090", "ipv4:127.0.0.1:9090"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelTarget(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace grpcutil
