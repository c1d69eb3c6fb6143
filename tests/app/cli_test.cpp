#include "app/cli.h"

#include <gtest/gtest.h>

namespace tolldesk::app {
namespace {

TEST(CommandLineTest, DefaultsAndTheThreeSpellings) {
  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->cli.config_url, "file://config.yml");
  EXPECT_EQ(defaults->cli.storage_url, "etcd://127.0.0.1:2379");
  EXPECT_EQ(defaults->cli.advertise_address, "127.0.0.1:8080");
  EXPECT_EQ(defaults->cli.port, 8080);
  EXPECT_EQ(defaults->cli.path, "/data");

  auto set =
      ParseCommandLine({"-port", "9001", "--config=storage:///config/gw", "-path=/tmp/x",
                        "--advertise-address", "10.0.0.1:9001", "-storage", "redis://r:6379"});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->cli.port, 9001);
  EXPECT_EQ(set->cli.config_url, "storage:///config/gw");
  EXPECT_EQ(set->cli.path, "/tmp/x");
  EXPECT_EQ(set->cli.advertise_address, "10.0.0.1:9001");
  EXPECT_EQ(set->cli.storage_url, "redis://r:6379");

  // A later parse starts from the defaults again, and parsing stops at a positional argument.
  auto again = ParseCommandLine({"extra", "-port", "1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cli.port, 8080);
  EXPECT_EQ(again->cli.path, "/data");
}

TEST(CommandLineTest, BadCommandLinesAreErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-unknown"}, "flag provided but not defined: -unknown"},
      {{"--advertise_address=x"}, "flag provided but not defined: -advertise_address"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: parse error"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& [args, text] : cases) {
    auto r = ParseCommandLine(args);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(CommandLineTest, HelpAndUsage) {
  for (std::string arg : {"-h", "-help", "--help"}) {
    auto r = ParseCommandLine({arg});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->help);
  }
  std::string usage = Usage("tolldesk");
  for (const char* text :
       {"-config string", "Config URL (default \"file://config.yml\")", "-storage string",
        "storage connection url (default \"etcd://127.0.0.1:2379\")", "-advertise-address string",
        "Advertise client host:port (default \"127.0.0.1:8080\")", "-port int",
        "Service port (default 8080)", "-path string",
        "Path to service data store (default \"/data\")"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolldesk::app
