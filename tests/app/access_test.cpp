// Who may reach the gateway, as read from the configuration at start: a setting that does not
// read stops the start with a text naming it.
#include "app/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolldesk::app {
namespace {

constexpr const char* kSha512 =
    "$6$abc$K4v3HcZ8yAmpRfxML6S46NCcqy9r4/KdbQpFvqSWsBf4dgySOEOo1DHJTrmn2BsJK2aNmPN8Tfb826D2o9.z51";

config::Partner PartnerWith(config::Credentials credentials) {
  config::Partner p;
  p.id = "bank";
  p.credentials = std::move(credentials);
  return p;
}

TEST(ReadAccessTest, SplitsPartnersByCredentialsAndReadsTheRanges) {
  config::Config c;
  c.http.trusted_proxies = {"10.0.0.5"};
  c.http.state_sources = {"10.1.0.0/16"};
  config::Partner app;
  app.id = "app";
  c.partners = {PartnerWith({{}, "bank", kSha512, {"192.0.2.0/24"}}), app};
  base::Result<Access> access = ReadAccess(c);
  ASSERT_TRUE(access) << access.error().text();
  ASSERT_EQ(access->guarded.size(), 1u);
  EXPECT_EQ(access->guarded[0].id, "bank");
  EXPECT_EQ(access->unguarded, (std::vector<std::string>{"app"}));
  EXPECT_TRUE(access->HasPasswords());
  EXPECT_TRUE(access->trusted_proxies.Contains(boost::asio::ip::make_address("10.0.0.5")));
  EXPECT_TRUE(access->state_sources.Contains(boost::asio::ip::make_address("10.1.2.3")));
  EXPECT_FALSE(access->state_sources.Contains(boost::asio::ip::make_address("10.2.0.1")));

  EXPECT_FALSE(ReadAccess(config::Config{})->HasPasswords());
}

TEST(ReadAccessTest, ASettingThatDoesNotReadStopsTheStart) {
  struct Case {
    config::Config config;
    std::string error;  // the start of the text
  };
  auto with_http = [](std::vector<std::string> proxies, std::vector<std::string> stations) {
    config::Config c;
    c.http.trusted_proxies = std::move(proxies);
    c.http.state_sources = std::move(stations);
    return c;
  };
  auto with_partner = [](config::Credentials credentials) {
    config::Config c;
    c.partners = {PartnerWith(std::move(credentials))};
    return c;
  };
  auto with_tls = [](std::string cert, std::string key, std::string ca) {
    config::Config c;
    c.http.tls = {std::move(cert), std::move(key), std::move(ca)};
    return c;
  };
  const std::vector<Case> cases = {
      {with_tls("gw.crt", "", ""), "http.tls: cert_file and key_file go together"},
      {with_tls("", "gw.key", "ca.crt"), "http.tls: cert_file and key_file go together"},
      {with_tls("", "", "ca.crt"), "http.tls: client_ca_file needs cert_file and key_file"},
      {with_http({"10.0.0.300"}, {}), "http.trusted_proxies: invalid address range"},
      {with_http({}, {"10.1.0.0/33"}), "http.state_sources: invalid address range"},
      {with_partner({{}, "bank", "", {}}),
       R"(partner "bank" credentials error: basic_user and basic_password_hash go together)"},
      {with_partner({{}, "", kSha512, {}}),
       R"(partner "bank" credentials error: basic_user and basic_password_hash go together)"},
      {with_partner({{}, "bank", "$1$zTO3P12I$L6yLykhqbaSREzKLLCiye/", {}}),
       R"(partner "bank" credentials error: basic_password_hash: weak hash method $1$)"},
      {with_partner({{}, "bank", "s3cret", {}}),
       R"(partner "bank" credentials error: basic_password_hash: )"},
      {with_partner({{}, "ba:nk", kSha512, {}}),
       R"(partner "bank" credentials error: basic_user may not hold a colon)"},
      {with_partner({{" "}, "", "", {}}),
       R"(partner "bank" credentials error: client_subjects holds an empty subject)"},
      {with_partner({{}, "", "", {"bank.example"}}),
       R"(partner "bank" credentials error: sources: invalid address range "bank.example")"},
  };
  for (const Case& c : cases) {
    base::Result<Access> access = ReadAccess(c.config);
    ASSERT_FALSE(access) << c.error;
    EXPECT_TRUE(access.error().text().starts_with(c.error)) << access.error().text();
    // A refused hash is never repeated in the text.
    EXPECT_EQ(access.error().text().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolldesk::app
