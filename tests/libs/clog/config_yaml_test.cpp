/*
 * Checks how the `logger` section of a YAML document becomes a Config or an error. Each test hands
 * YAML text to Decode, which parses it and passes on just the section's node. The tests then
 * compare single settings or look for a part of the error text, and they share no state.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>

#include "clog/config_yaml.h"

namespace clog {
namespace {

// The text must be well-formed YAML, since YAML::Load throws on a syntax error instead of giving a
// Result. For `logger:` with nothing after it the decoder gets a null node.
base::Result<Config> Decode(const std::string& text) {
  return DecodeConfig(YAML::Load(text)["logger"]);
}

TEST(ConfigYamlTest, FullSection) {
  // `Debug` matches whatever its case, the number 8080 is kept as the text "8080", an unknown key
  // is no error, and 1m30s is 60 + 30 = 90 seconds.
  auto config = Decode(R"(
logger:
  level: Debug
  disabletimestamp: true
  formatter: 1
  output: 1
  reportcaller: yes
  unknown: ignored
  fields:
    app: gw
    port: 8080
  graylog:
    connect: graylog:12201
    fields: {facility: parking}
  loki:
    connect: http://loki:3100/loki/api/v1/push
    batchwait: 1m30s
    batchsize: 500
    labels: {job: tolldesk}
)");
  // Ends the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->level, Level::kDebug);
  EXPECT_TRUE(config->disable_timestamp);
  EXPECT_EQ(config->formatter, 1);
  EXPECT_EQ(config->output, 1);
  EXPECT_TRUE(config->report_caller);
  EXPECT_EQ(config->fields, (std::map<std::string, std::string>{{"app", "gw"}, {"port", "8080"}}));
  ASSERT_TRUE(config->graylog.has_value());
  EXPECT_EQ(config->graylog->connect, "graylog:12201");
  EXPECT_EQ(config->graylog->fields.at("facility"), "parking");
  ASSERT_TRUE(config->loki.has_value());
  EXPECT_EQ(config->loki->connect, "http://loki:3100/loki/api/v1/push");
  EXPECT_EQ(config->loki->batch_wait, std::chrono::seconds(90));
  EXPECT_EQ(config->loki->batch_size, 500);
  EXPECT_EQ(config->loki->labels.at("job"), "tolldesk");
}

TEST(ConfigYamlTest, Defaults) {
  // A missing level, an empty section and a null level (`~`) must all decode without error to the
  // same defaults.
  for (const char* text : {"logger:\n  formatter: 1\n", "logger:\n", "logger:\n  level: ~\n"}) {
    auto config = Decode(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config->level, Level::kPanic) << text;
    EXPECT_FALSE(config->disable_timestamp);
    EXPECT_FALSE(config->report_caller);
    EXPECT_EQ(config->output, 0);
    EXPECT_FALSE(config->graylog.has_value());
    EXPECT_FALSE(config->loki.has_value());
  }
}

TEST(ConfigYamlTest, LevelNames) {
  // Two spellings lead to kWarning, case does not matter, and a quoted scalar counts like a bare
  // one.
  const std::pair<const char*, Level> cases[] = {
      {"warn", Level::kWarning},  {"WARNING", Level::kWarning}, {"trace", Level::kTrace},
      {"\"info\"", Level::kInfo}, {"Panic", Level::kPanic},     {"fatal", Level::kFatal}};
  for (auto [name, level] : cases) {
    auto config = Decode(std::string("logger:\n  level: ") + name + "\n");
    ASSERT_TRUE(config.has_value()) << name;
    EXPECT_EQ(config->level, level) << name;
  }
}

TEST(ConfigYamlTest, Rejected) {
  struct Case {
    const char* yaml;
    const char* error;  // a part of the error text
  };
  // A value of the wrong kind is an error and does not fall back to a default: 10 lacks a unit,
  // and 1.5 is not cut to 1. Apart from unknown level names, the expected part is the path of the
  // offending key.
  const Case cases[] = {
      {"logger:\n  level: 5\n", R"(not a valid log level: "5")"},
      {"logger:\n  level: verbose\n", R"(not a valid log level: "verbose")"},
      {"logger:\n  level: [info]\n", "logger.level"},
      {"logger:\n  formatter: json\n", "logger.formatter"},
      {"logger:\n  output: 1.5\n", "logger.output"},
      {"logger:\n  reportcaller: maybe\n", "logger.reportcaller"},
      {"logger:\n  fields: [a, b]\n", "logger.fields"},
      {"logger:\n  fields: {a: {b: c}}\n", "logger.fields"},
      {"logger:\n  loki:\n    batchwait: 10\n", "logger.loki.batchwait"},
      {"logger:\n  loki:\n    batchsize: many\n", "logger.loki.batchsize"},
      {"logger:\n  graylog: here\n", "logger.graylog"},
      {"logger: [1, 2]\n", "logger"},
  };
  for (const auto& c : cases) {
    auto config = Decode(c.yaml);
    ASSERT_FALSE(config.has_value()) << c.yaml;
    EXPECT_NE(config.error().text().find(c.error), std::string::npos)
        << c.yaml << " -> " << config.error().text();
  }
}

}  // namespace
}  // namespace clog
