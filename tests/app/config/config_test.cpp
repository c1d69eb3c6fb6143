// Decoding of the service and parking configurations, their YAML form for the log, and the
// reading of a configuration from a file or a watched store key.
#include "app/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config/options.h"
#include "base/context.h"
#include "base/sync.h"
#include "storage/client/client.h"
#include "storage/errors.h"
#include "support/etcd_server.h"

namespace tolldesk::app::config {
namespace {

constexpr const char* kFullConfig = R"(
id: gw-1
device: 12
description: the gateway
parking_config_url: storage:///config/parking
unknown_key: [1, 2]
partners:
  - id: bank
    description: a bank
    terminals: [T-1, "T-2"]
    credentials:
      client_subjects: ["CN=bank,O=Bank"]
      basic_user: bank
      basic_password_hash: $y$j9T$salt$hash
      sources: [192.0.2.0/24, "2001:db8::/32"]
  - id: app
http:
  tls:
    cert_file: /etc/tolldesk/tls/gw.crt
    key_file: /etc/tolldesk/tls/gw.key
    client_ca_file: /etc/tolldesk/tls/partners.crt
  trusted_proxies: [10.0.0.5]
  state_sources: [10.1.0.0/16]
billing: grpc://127.0.0.1:5000
features:
  persistent_cache: yes
logger:
  level: debug
  formatter: 1
  loki:
    connect: http://loki:3100/push
    batchwait: 2s
)";

TEST(DecodeConfigTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  auto c = DecodeConfig(kFullConfig);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id, "gw-1");
  EXPECT_EQ(c->device, 12);
  EXPECT_EQ(c->description, "the gateway");
  EXPECT_EQ(c->parking_config_url, "storage:///config/parking");
  ASSERT_EQ(c->partners.size(), 2u);
  EXPECT_EQ(c->partners[0].id, "bank");
  EXPECT_EQ(c->partners[0].description, "a bank");
  EXPECT_EQ(c->partners[0].terminals, (std::vector<std::string>{"T-1", "T-2"}));
  const Credentials& bank = c->partners[0].credentials;
  EXPECT_EQ(bank.client_subjects, (std::vector<std::string>{"CN=bank,O=Bank"}));
  EXPECT_EQ(bank.basic_user, "bank");
  EXPECT_EQ(bank.basic_password_hash, "$y$j9T$salt$hash");
  EXPECT_EQ(bank.sources, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(c->partners[1].id, "app");
  EXPECT_TRUE(c->partners[1].terminals.empty());
  EXPECT_FALSE(c->partners[1].credentials.any());
  EXPECT_TRUE(c->http.tls.enabled());
  EXPECT_EQ(c->http.tls.cert_file, "/etc/tolldesk/tls/gw.crt");
  EXPECT_EQ(c->http.tls.key_file, "/etc/tolldesk/tls/gw.key");
  EXPECT_EQ(c->http.tls.client_ca_file, "/etc/tolldesk/tls/partners.crt");
  EXPECT_EQ(c->http.trusted_proxies, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(c->http.state_sources, (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_EQ(c->billing_url, "grpc://127.0.0.1:5000");
  EXPECT_TRUE(c->features.persistent_cache);
  ASSERT_TRUE(c->logger);
  EXPECT_EQ(c->logger->level, clog::Level::kDebug);
  EXPECT_EQ(c->logger->formatter, 1);
  ASSERT_TRUE(c->logger->loki);
  EXPECT_EQ(c->logger->loki->batch_wait, std::chrono::seconds(2));
}

TEST(DecodeConfigTest, AbsentAndNullKeysLeaveZeroValues) {
  for (const char* text : {"", "id: x\n", "id: x\nlogger:\npartners: ~\ndevice:\n"}) {
    SCOPED_TRACE(text);
    auto c = DecodeConfig(text);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->device, 0);
    EXPECT_TRUE(c->partners.empty());
    EXPECT_FALSE(c->logger);
    EXPECT_FALSE(c->features.persistent_cache);
  }
  // A number where a text is expected is read as its text.
  auto numeric_id = DecodeConfig("id: 123\n");
  ASSERT_TRUE(numeric_id);
  EXPECT_EQ(numeric_id->id, "123");
}

TEST(DecodeConfigTest, ValuesOfTheWrongKindFailTheDocument) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"id: x\ndevice: abc\n", R"(yaml: line 2: cannot decode "abc" into an integer of device)"},
      {"device: \"12\"\n", R"(yaml: line 1: cannot decode "12" into an integer of device)"},
      {"device: 1.5\n", R"(yaml: line 1: cannot decode "1.5" into an integer of device)"},
      {"id: [a]\n", "yaml: line 1: cannot decode a non-scalar value into a text of id"},
      {"partners: bank\n", R"(yaml: line 1: cannot decode "bank" into a list of partners)"},
      {"partners:\n  - id: {a: 1}\n",
       "yaml: line 2: cannot decode a non-scalar value into a text of partners.id"},
      {"features:\n  persistent_cache: maybe\n",
       R"(yaml: line 2: cannot decode "maybe" into a flag of features.persistent_cache)"},
      {"logger:\n  level: 4\n", "not a valid log level"},
      {"just text\n", R"(yaml: line 1: cannot decode "just text" into a map of config)"},
      {"id: [unclosed\n", "yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = DecodeConfig(c.yaml);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(DecodeParkingTest, GraceTimeNeedsAUnit) {
  struct Case {
    const char* value;
    base::Duration want;
    bool ok;
  };
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Case cases[] = {
      {"15m", minutes(15), true},
      {"1h30m", minutes(90), true},
      {"1.5s", std::chrono::milliseconds(1500), true},
      {"\"90s\"", seconds(90), true},
      {"900", {}, false},
      {"0", {}, false},
      {"1.5", {}, false},
      {"15x", {}, false},
      {"[1m]", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = DecodeParking(std::string("id: 3\nbusiness_logic:\n  grace_time: ") + c.value +
                           "\nqueue: nats://q:4222\n");
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().text());
    if (!c.ok) {
      EXPECT_NE(p.error().text().find("into a duration of business_logic.grace_time"),
                std::string::npos)
          << p.error().text();
      continue;
    }
    EXPECT_EQ(p->id, 3);
    EXPECT_EQ(p->business_logic.grace_time, c.want);
    EXPECT_EQ(p->queue, "nats://q:4222");
  }
  auto absent = DecodeParking("id: 3\n");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->business_logic.grace_time, base::Duration::zero());
}

TEST(ToYAMLTest, TheLoggedFormDecodesToTheSameRecords) {
  auto c = DecodeConfig(kFullConfig);
  ASSERT_TRUE(c);
  std::string text = ToYAML(*c);
  auto again = DecodeConfig(text);
  ASSERT_TRUE(again) << again.error().text() << "\n" << text;
  EXPECT_EQ(ToYAML(*again), text);
  EXPECT_NE(text.find("id: gw-1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("persistent_cache: true"), std::string::npos) << text;
  EXPECT_NE(text.find("batchwait: 2s"), std::string::npos) << text;
  EXPECT_NE(text.find("graylog: ~"), std::string::npos) << text;

  Parking p;
  p.id = 7;
  p.business_logic.grace_time = std::chrono::minutes(15);
  p.queue = "redis://r:6379";
  text = ToYAML(p);
  EXPECT_EQ(text, "id: 7\nbusiness_logic:\n  grace_time: 15m0s\nqueue: redis://r:6379\n");
  auto parking = DecodeParking(text);
  ASSERT_TRUE(parking) << parking.error().text();
  EXPECT_EQ(parking->business_logic.grace_time, std::chrono::minutes(15));

  // Empty records are valid documents too.
  EXPECT_TRUE(DecodeConfig(ToYAML(Config{})));

  // A carriage return at the end of a text is kept.
  Config cr;
  cr.id = "gw\r";
  cr.partners = {Partner{"p\r", "", {"T\r"}}};
  text = ToYAML(cr);
  auto cr_again = DecodeConfig(text);
  ASSERT_TRUE(cr_again) << cr_again.error().text() << "\n" << text;
  EXPECT_EQ(cr_again->id, "gw\r");
  EXPECT_EQ(ToYAML(*cr_again), text);
}

TEST(ToYAMLTest, SecretsAreMaskedForTheLog) {
  Config c;
  c.id = "gw-1";
  c.parking_config_url = "storage:///config/parking";
  c.billing_url = "grpc://billing:9000";
  c.logger.emplace();
  c.logger->loki.emplace();
  c.logger->loki->connect = "https://tenant:s3cr%21t@logs.example/loki/api/v1/push";
  c.logger->graylog.emplace();
  c.logger->graylog->connect = "graylog:12201";
  c.partners = {Partner{"bank", "", {}, Credentials{{}, "bank", "$y$j9T$s3cr$hash", {}}}};
  const std::string config = ToYAML(WithSecretsMasked(c));
  EXPECT_EQ(config.find("s3cr"), std::string::npos) << config;
  EXPECT_NE(config.find("basic_password_hash: xxxxx"), std::string::npos) << config;
  EXPECT_NE(config.find("connect: https://tenant:xxxxx@logs.example/loki/api/v1/push"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("graylog:12201"), std::string::npos) << config;
  EXPECT_NE(config.find("billing: grpc://billing:9000"), std::string::npos) << config;

  Parking p;
  p.queue = "redis://:hunter2@r1:26379,r2:26379/0?master=m";
  EXPECT_EQ(ToYAML(WithSecretsMasked(p)),
            "id: 0\nbusiness_logic:\n  grace_time: 0s\nqueue: "
            "redis://:xxxxx@r1:26379,r2:26379/0?master=m\n");
  // A text that is not a URL is kept as it is.
  p.queue = "not a url: %zz";
  EXPECT_EQ(WithSecretsMasked(p).queue, p.queue);
}

class LoadDataTest : public ::testing::Test {
 protected:
  base::Result<std::string> Load(const std::string& url,
                                 std::shared_ptr<storage::Storager> store = nullptr) {
    return loadDataFromURI(base::Context::Background(), url, store, update_, *watchers_);
  }
  std::shared_ptr<base::Signal> update_ = std::make_shared<base::Signal>();
  std::unique_ptr<KeyWatches> watchers_ = std::make_unique<KeyWatches>();
};

TEST_F(LoadDataTest, FilesAreReadWithThePathAsWritten) {
  char dir[] = "/tmp/tolldesk-config-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/config.yml";
  std::ofstream(path) << "id: a\n";
  auto data = Load("file://" + path);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, "id: a\n");

  // A relative path is relative to the working directory (not a host name of a URL).
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir), 0);
  auto relative = Load("file://config.yml");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(*relative, "id: a\n");

  auto missing = Load(std::string("file://") + dir + "/none.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            std::string("open ") + dir + "/none.yml: no such file or directory");
  std::remove(path.c_str());
  rmdir(dir);
  EXPECT_EQ(watchers_->size(), 0u);
}

TEST_F(LoadDataTest, OtherURLsAreRefused) {
  for (const char* url :
       {"", "config.yml", "FILE://config.yml", "http://x/config.yml", "storage:/x"}) {
    SCOPED_TRACE(url);
    auto r = Load(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrInvalidDataURL);
    EXPECT_EQ(r.error().text(), "invalid data URL");
  }
  auto no_store = Load("storage:///config/gw");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().text(), "invalid storage client");
}

class StoreKeyTest : public LoadDataTest {
 protected:
  void SetUp() override {
    auto etcd = testsupport::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error().text();
    etcd_ = *std::move(etcd);
    auto store = storage::client::New(base::Context::Background(), etcd_->url());
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    ASSERT_FALSE(store_->Set(base::Context::Background(), "/config/gw", "id: gw\n", {}));
  }
  void TearDown() override {
    watchers_.reset();
    if (store_) store_->Close(base::Context::Background());
  }
  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::shared_ptr<storage::Storager> store_;
};

TEST_F(StoreKeyTest, AKeyIsReadAndItsChangeFiresTheSignalOnce) {
  auto data = Load("storage:///config/gw", store_);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, "id: gw\n");
  ASSERT_EQ(watchers_->size(), 1u);
  // Nothing fires while the key stays as it is (this also gives the store's watch, which is set
  // up in the background, the time to be in place).
  EXPECT_FALSE(update_->WaitFor(base::Context::Background(), std::chrono::milliseconds(300)));

  ASSERT_FALSE(store_->Set(base::Context::Background(), "/config/gw", "id: other\n", {}));
  EXPECT_TRUE(update_->WaitFor(base::Context::Background(), std::chrono::seconds(10)));
  // The task ended after firing, and the watch with it.
  watchers_->Join();
  EXPECT_EQ(watchers_->size(), 0u);
}

// Both configurations of a process are watched by one thread; a change of either fires.
TEST_F(StoreKeyTest, OneTaskWatchesEveryKey) {
  ASSERT_FALSE(store_->Set(base::Context::Background(), "/config/parking", "id: 1\n", {}));
  ASSERT_TRUE(Load("storage:///config/gw", store_));
  ASSERT_TRUE(Load("storage:///config/parking", store_));
  ASSERT_EQ(watchers_->size(), 2u);
  // The watch thread names itself once it runs, which a slow machine may not have got to yet.
  auto watch_threads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      count += name == "config-watch";
    }
    return count;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       watch_threads() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(watch_threads(), 1);
  EXPECT_FALSE(update_->WaitFor(base::Context::Background(), std::chrono::milliseconds(300)));

  ASSERT_FALSE(store_->Set(base::Context::Background(), "/config/parking", "id: 2\n", {}));
  EXPECT_TRUE(update_->WaitFor(base::Context::Background(), std::chrono::seconds(10)));
  watchers_->Join();
  EXPECT_EQ(watchers_->size(), 0u);
}

TEST_F(StoreKeyTest, DeletionFiresAndAMissingKeyFails) {
  auto missing = Load("storage:///config/none", store_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), storage::ErrDataNotFound));
  EXPECT_EQ(watchers_->size(), 0u);

  ASSERT_TRUE(Load("storage:///config/gw", store_));
  // The store's watch is set up in the background from the current revision on; a change
  // made before it is in place would not be seen.
  EXPECT_FALSE(update_->WaitFor(base::Context::Background(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(store_->Del(base::Context::Background(), "/config/gw"));
  EXPECT_TRUE(update_->WaitFor(base::Context::Background(), std::chrono::seconds(10)));
}

TEST_F(StoreKeyTest, StoppingTheWatchDoesNotFire) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(loadDataFromURI(ctx, "storage:///config/gw", store_, update_, *watchers_));
  cancel();
  watchers_->Join();
  watchers_.reset();
  EXPECT_FALSE(update_->Fired());
}

}  // namespace
}  // namespace tolldesk::app::config
