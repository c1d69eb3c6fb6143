// The built binary as a process: command line, start-up against a real store and queue,
// start-up failures, signals, the end on a configuration change and the exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "e2e_util.h"
#include "process.h"
#include "stack.h"
#include "support/tls/test_pki.h"
#include "test_http.h"

namespace tolldesk::e2e {
namespace {

std::unique_ptr<Stack> StartStack() {
  auto stack = Stack::Start();
  if (!stack) {
    ADD_FAILURE() << "stack: " << stack.error().text();
    return nullptr;
  }
  return *std::move(stack);
}

std::string StoreURL() { return std::string("storage://") + kConfigKey; }

class SignalTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(SignalTest, ServesAndStopsAboutOneSecondAfterTheSignal) {
  const auto [signo, name] = GetParam();
  auto stack = StartStack();
  ASSERT_TRUE(stack);
  uint16_t port = testing::FreePort();
  Process p(stack->Args(StoreURL(), port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  for (const char* text :
       {"Vemora tolldesk v.1.9.12-rc", "Repo:", "Config URL: storage:///config/tolldesk",
        "StorageURL: etcd://127.0.0.1:", "Data path: /tmp/tolldesk-e2e-"}) {
    EXPECT_NE(p.output().find(text), std::string::npos) << text;
  }
  EXPECT_NE(p.output().find("Port: " + std::to_string(port)), std::string::npos);
  EXPECT_NE(p.output().find("Advertise client address: 127.0.0.1:" + std::to_string(port)),
            std::string::npos);

  auto start = Clock::now();
  p.Signal(signo);
  EXPECT_EQ(p.Wait(), 0);
  auto elapsed = Clock::now() - start;
  const std::string out = p.output();
  EXPECT_NE(out.find(std::string("caught signal ") + name + ": terminating"), std::string::npos)
      << out;
  EXPECT_NE(out.find("service closed"), std::string::npos);
  EXPECT_EQ(out.find("exit due to service configuration change"), std::string::npos);
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(std::make_pair(SIGINT, "interrupt"),
                                           std::make_pair(SIGTERM, "terminated")));

TEST(CommandLineTest, UnknownOptionStopsAfterTheBannerWithUsage) {
  Process p({"-bogus", "1"});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.output().find("Vemora tolldesk v.1.9.12-rc"), std::string::npos);
  EXPECT_NE(p.output().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(p.output().find("Usage of"), std::string::npos);
  EXPECT_NE(p.output().find("Service port (default 8080)"), std::string::npos);
  EXPECT_EQ(p.output().find("Config URL:"), std::string::npos) << p.output();

  Process bad_value({"-port=http"});
  EXPECT_EQ(bad_value.Wait(), 2);
  EXPECT_NE(bad_value.output().find("invalid value \"http\" for flag -port"), std::string::npos);
  EXPECT_EQ(bad_value.output().find("Config URL:"), std::string::npos);
}

TEST(StartupTest, TakenDiagnosticsPortFailsConstructionWithExitZero) {
  auto stack = StartStack();
  ASSERT_TRUE(stack);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(6091);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 6091 is busy";
  ASSERT_EQ(listen(fd, 1), 0);

  Process p(stack->Args(StoreURL(), testing::FreePort()));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
  close(fd);
  const std::string out = p.output();
  EXPECT_NE(out.find("start http listener"), std::string::npos);
  EXPECT_NE(out.find("init service is fail: listen tcp 0.0.0.0:6091: bind: address already in use"),
            std::string::npos)
      << out;
  // The agent comes before the registration.
  EXPECT_EQ(out.find("register service"), std::string::npos);
  EXPECT_EQ(out.find("service closed"), std::string::npos);
}

// Start-up failures: each ends the process with one "init service is fail" line and status 0.
TEST(StartupTest, FailuresEndTheStartWithOneErrorLine) {
  auto stack = StartStack();
  ASSERT_TRUE(stack);
  const std::string good_config = stack->ServiceConfig(std::string("storage://") + kParkingKey);
  struct Case {
    const char* name;
    std::function<void(Stack&)> setup;
    std::string config_url;
    std::string storage_query;
    std::string expected;  // the text after "init service is fail: "; empty: the start succeeds
    std::string logged;    // a further line the failure must have produced
  };
  auto put = [](const char* key, std::string value) {
    return [key, value](Stack& s) { ASSERT_FALSE(s.Put(key, value)); };
  };
  // A key file that others may read, and a partner whose password hash is of a broken method.
  auto pki = testsupport::TestPki::Make();
  ASSERT_TRUE(pki) << pki.error().text();
  const std::string open_key = stack->WriteFile("open.key", "");
  std::filesystem::copy_file((*pki)->server().key, open_key,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(open_key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const std::string tls_config = good_config +
                                 "http:\n  tls:\n    cert_file: " + (*pki)->server().cert +
                                 "\n    key_file: " + open_key + "\n";
  std::string weak_hash_config = good_config;
  const std::string terminals = "    terminals: [T-1, T-2]\n";
  weak_hash_config.replace(
      weak_hash_config.find(terminals), terminals.size(),
      terminals +
          "    credentials:\n      basic_user: bank\n"
          "      basic_password_hash: \"$1$zTO3P12I$L6yLykhqbaSREzKLLCiye/\"\n");
  const std::vector<Case> cases = {
      {"tls key open to others", put("/config/variant", tls_config), "storage:///config/variant",
       "",
       "init http server error: TLS key file " + base::Quote(open_key) + " is readable by others",
       ""},
      {"weak password hash", put("/config/variant", weak_hash_config), "storage:///config/variant",
       "",
       R"(init access error: partner "partner-1" credentials error: basic_password_hash: weak hash method $1$)",
       ""},
      {"wrong version", put("/store/version", "4"), StoreURL(), "",
       R"(invalid storage version "4", expect "5")", ""},
      {"wrong version, check skipped", put("/store/version", "4"), StoreURL(), "dont_check_version",
       "", ""},
      {"version with white space", put("/store/version", " 5\n"), StoreURL(), "", "", ""},
      {"missing version", [](Stack& s) { ASSERT_FALSE(s.Delete("/store/version")); }, StoreURL(),
       "", "get current version error: data not found", ""},
      {"missing version, check skipped", [](Stack& s) { ASSERT_FALSE(s.Delete("/store/version")); },
       StoreURL(), "dont_check_version=true", "", ""},
      {"no scheme", nullptr, "config.yml", "", "invalid data URL",
       "load service config error: invalid data URL"},
      {"missing key", nullptr, "storage:///config/none", "", "data not found",
       "load service config error: data not found"},
      {"no service id", put("/config/variant", "device: 3\n"), "storage:///config/variant", "",
       "tolldesk: invalid service id", "service config load complete"},
      {"no parking url", put("/config/variant", "id: x\n"), "storage:///config/variant", "",
       "invalid data URL", "load parking config error: invalid data URL"},
      {"grace time without unit", put(kParkingKey, "id: 1\nbusiness_logic:\n  grace_time: 900\n"),
       StoreURL(), "",
       "yaml: line 3: cannot decode \"900\" into a duration of business_logic.grace_time",
       "unmarshal parking config error: "},
      {"billing over http", put("/config/variant", good_config + "billing: http://127.0.0.1:1\n"),
       "storage:///config/variant", "",
       R"(init services error: init billing repository error: invalid billing connection scheme "http://127.0.0.1:1")",
       ""},
      {"bad queue", put(kParkingKey, "id: 1\nqueue: amqp://127.0.0.1:1\n"), StoreURL(), "",
       R"(invalid queue scheme "amqp")", ""},
  };
  const std::string parking = stack->ParkingConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(stack->Put("/store/version", "5"));
    ASSERT_FALSE(stack->Put(kParkingKey, parking));
    if (c.setup) c.setup(*stack);
    uint16_t port = testing::FreePort();
    Process p(stack->Args(c.config_url, port, c.storage_query));
    if (c.expected.empty()) {
      EXPECT_TRUE(WaitUntilServing(p, port)) << p.output();
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0);
      EXPECT_EQ(p.output().find("init service is fail"), std::string::npos) << p.output();
      continue;
    }
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("init service is fail: " + c.expected), std::string::npos) << out;
    if (!c.logged.empty()) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("service closed"), std::string::npos);
    // Nothing of the failed start was served.
    EXPECT_EQ(out.find("start http listener"), std::string::npos);
  }
}

// A configuration under a store key is watched: its change, or its removal, ends the process.
TEST(ConfigurationChangeTest, ChangedOrDeletedKeyEndsTheProcessWithStatusZero) {
  auto stack = StartStack();
  ASSERT_TRUE(stack);
  struct Case {
    const char* name;
    std::function<base::Error(Stack&)> change;
  };
  const std::vector<Case> cases = {
      {"service configuration changed",
       [](Stack& s) {
         return s.Put(kConfigKey,
                      s.ServiceConfig(std::string("storage://") + kParkingKey) + "# x\n");
       }},
      {"parking configuration deleted", [](Stack& s) { return s.Delete(kParkingKey); }},
  };
  const std::string config = stack->ServiceConfig(std::string("storage://") + kParkingKey);
  const std::string parking = stack->ParkingConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(stack->Put(kConfigKey, config));
    ASSERT_FALSE(stack->Put(kParkingKey, parking));
    uint16_t port = testing::FreePort();
    Process p(stack->Args(StoreURL(), port));
    ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
    ASSERT_FALSE(c.change(*stack));
    auto start = Clock::now();
    EXPECT_EQ(p.Wait(std::chrono::seconds(15)), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    const std::string out = p.output();
    std::string missing;
    EXPECT_TRUE(
        InOrder(out, {"exit due to service configuration change", "service closed"}, &missing))
        << missing << "\n"
        << out;
    EXPECT_EQ(out.find("caught signal"), std::string::npos);
  }
}

// Files: the path after "file://" is taken as written, relative to the working directory.
TEST(ConfigurationFileTest, RelativeFilesAreReadAndNotWatched) {
  auto stack = StartStack();
  ASSERT_TRUE(stack);
  stack->WriteFile("parking.yml", stack->ParkingConfig());
  std::string config = stack->WriteFile("config.yml", stack->ServiceConfig("file://parking.yml"));
  uint16_t port = testing::FreePort();
  Process p(stack->Args("file://config.yml", port), stack->dir());
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  // Editing the file changes nothing while the service runs.
  stack->WriteFile("config.yml", "id: other\n");
  auto health = testing::Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(std::string("\"service\":\"") + kServiceID + "\""),
            std::string::npos);
  EXPECT_FALSE(
      p.WaitForOutput("exit due to service configuration change", std::chrono::seconds(2)));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

// The threads of a running gateway by name, without their numbers.
std::map<std::string, int> ThreadsByName(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                              std::to_string(pid) / "task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    ++names[name];
  }
  return names;
}

// Only the HTTP server grows with the machine: one I/O thread for each core the process may
// run on. gRPC, which sizes its pools by the machine's processors, gets the application's share
// of one (on a machine of six cores or more the queue threads show the share is in effect).
TEST(ThreadsTest, OnlyTheIoThreadsGrowWithTheCores) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  uint16_t port = testing::FreePort();
  Process p(stack->Args(StoreURL(), port));
  ASSERT_TRUE(WaitUntilServing(p, port)) << p.output();
  // A priced check, so that the billing call has started gRPC's pools.
  auto check = PostXml(port, "/ParkingCheck", ParkingCheckXml(kPartnerID, kCard));
  ASSERT_TRUE(check && check->status == 200) << (check ? check->body : "no answer");
  ASSERT_NE(Element(check->body, "Cost"), std::nullopt) << check->body;

  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof(cores), &cores), 0);
  std::map<std::string, int> threads = ThreadsByName(p.pid());
  std::string all;
  for (const auto& [name, n] : threads) all += name + " " + std::to_string(n) + ", ";
  EXPECT_EQ(threads["http-io-"], CPU_COUNT(&cores)) << all;
  // Counts gRPC derives from its core count and keeps to: the callback API's queue threads
  // (half the cores, at least two) and the executor's ceiling (twice the cores). Its
  // event-engine pool starts at the core count but may grow under load, so it is not counted.
  EXPECT_EQ(threads["nexting_thread"], 2) << all;
  EXPECT_LE(threads["default-executo"], 2) << all;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace tolldesk::e2e
