// The etcd engine against a real etcd server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/url.h"
#include "clog/clog.h"
#include "clog/logger.h"
#include "storage/client/client.h"
#include "storage/etcd/client.h"
#include "support/etcd_server.h"
#include "support/load_threads.h"
#include "support/process/server_process.h"

namespace storage {
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to sit in storage beside
// Event and not in the anonymous namespace below. With it, a failed comparison of events prints
// Event::String() instead of a dump of bytes.
void PrintTo(const Event& event, std::ostream* os) { *os << event.String(); }
}  // namespace storage

namespace storage::etcd {
namespace {

using namespace std::chrono_literals;

// True when `r` failed with `err` (at any depth).
template <typename T>
bool IsErr(const base::Result<T>& r, const base::Error& err) {
  // The test for a value comes first because error() has a meaning only on a failed result. A
  // success therefore never matches, whatever `err` is.
  return !r.has_value() && base::Is(r.error(), err);
}

// Waits until `pred` holds or `limit` passed; the last answer of `pred`.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = 10s) {
  const auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still asks once. The deadline is checked between calls: a slow
  // `pred` can carry the wait past `limit`.
  return pred();
}

// Fields that are not parameters keep their defaults. A test that needs more, such as a name, sets
// it on the returned value.
Service Svc(std::string id, ServiceType type = ServiceType::kUnknown, bool available = false) {
  Service s;
  s.id = std::move(id);
  s.type = type;
  s.available = available;
  return s;
}

// Uses EXPECT because ASSERT may only appear in functions returning void. On malformed text the
// test is marked as failed and carries on with an empty URL.
base::URL MustParse(const std::string& text) {
  base::Result<base::URL> url = base::ParseURL(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(base::URL{});
}

// The messages logged through the contexts it hands out, at every level.
class LogCapture {
 public:
  // Builds a logger at the lowest level with a formatter that drops everything but the message.
  // That bare form is what lets Count and First match from the very first character.
  LogCapture() {
    class MessageOnly : public clog::Formatter {
     public:
      std::string Format(const clog::Line& line) const override {
        return std::string(line.message);
      }
    };
    // A local copy of the pointer lets the sink hold the storage by value. Capturing `this`
    // instead would leave a late log call writing into a destroyed LogCapture.
    auto lines = lines_;
    logger_ = std::make_shared<clog::Logger>(
        clog::Level::kTrace, std::make_unique<MessageOnly>(),
        [lines](std::string_view line) {
          // Client tasks log from their own threads while the test thread counts, so both sides
          // take the lock. The view is copied into a string, as its text need not outlive the
          // call.
          std::lock_guard lock(lines->mu);
          lines->messages.emplace_back(line);
        },
        false);
  }

  // Only work given the returned context logs into this capture; `ctx` itself is left as it was.
  // Tests that watch background tasks therefore pass the result to the client or to the call that
  // starts the task.
  base::Context Attach(const base::Context& ctx) const {
    auto no_fields = std::make_shared<const std::map<std::string, clog::FieldValue>>();
    return clog::WithEntry(ctx, clog::LogEntry(logger_, std::move(no_fields)));
  }
  // How many messages begin with `text`.
  size_t Count(std::string_view text) const {
    // The count is a snapshot. A message from a background task may still be on its way, so tests
    // that expect one poll this through Eventually.
    std::lock_guard lock(lines_->mu);
    return std::count_if(lines_->messages.begin(), lines_->messages.end(),
                         [&](const std::string& m) { return m.starts_with(text); });
  }
  // The first message that begins with `text`, or empty.
  std::string First(std::string_view text) const {
    // Messages are kept in order of arrival, so the first match is the oldest one. It is returned
    // as a copy and stays valid after the lock is released.
    std::lock_guard lock(lines_->mu);
    for (const std::string& m : lines_->messages) {
      if (m.starts_with(text)) return m;
    }
    return "";
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> messages;  // guarded by mu
  };
  // Shared with the logger, which the client's tasks may still use after the test is done.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<clog::Logger> logger_;
};

// The TTL etcd granted the lease of `key` (0 without lease, -1 when it cannot be read).
int64_t GrantedTTL(const base::Context& ctx, const std::string& endpoint, const std::string& key) {
  // Works over a connection of its own, not through the client under test. The key's record gives
  // the lease ID, and a second request asks etcd about that lease.
  auto conn = Conn::Dial(ctx, {endpoint}, 2s);
  if (!conn) return -1;
  pb::RangeRequest req;
  req.set_key(key);
  auto resp = (*conn)->Range(ctx, req);
  if (!resp || resp->kvs_size() == 0) return -1;
  // etcd marks a key without a lease by lease ID 0, so there is nothing further to ask.
  const int64_t lease = resp->kvs(0).lease();
  if (lease == 0) return 0;
  grpc::ClientContext cc;
  pb::LeaseTimeToLiveRequest ttl_req;
  ttl_req.set_id(lease);
  pb::LeaseTimeToLiveResponse ttl_resp;
  if (!(*conn)->lease().LeaseTimeToLive(&cc, ttl_req, &ttl_resp).ok()) return -1;
  // The granted time is what etcd fixed when it created the lease, not what remains of it. A 5 s
  // lease read after 3 s still gives 5, so tests can compare exact numbers.
  return ttl_resp.grantedttl();
}

// ---- configuration and selection (no server) ----

TEST(EtcdConfig, ReadsHostAndQuery) {
  base::Context ctx;
  // Covers values that differ from every default checked below: "1m30s" adds up to 90 s, and a
  // batch size of 0 is kept as 0 instead of falling back to 250. The bare dont_check_version flag
  // must not switch on the separate leader option.
  base::Result<Config> config =
      makeConfig(ctx, MustParse("etcd://a:2379,b:2379?dial_timeout=300ms&request_timeout=1m30s&"
                                "autosync_interval=2s&batch_size=0&dont_check_version"));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->endpoints, "a:2379,b:2379");
  EXPECT_EQ(config->dial_timeout, 300ms);
  EXPECT_EQ(config->request_timeout, 90s);
  EXPECT_EQ(config->auto_sync_interval, 2s);
  EXPECT_EQ(config->batch_size, 0);
  EXPECT_FALSE(config->dont_require_lider);

  // With no query at all, each setting takes its default. An interval of 0 s stands for the
  // endpoint sync that was not asked for.
  base::Result<Config> defaults = makeConfig(ctx, MustParse("etcd://h:1"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->dial_timeout, 5s);
  EXPECT_EQ(defaults->request_timeout, 5s);
  EXPECT_EQ(defaults->auto_sync_interval, 0s);
  EXPECT_EQ(defaults->batch_size, 250);
}

TEST(EtcdConfig, DontRequireLeaderValues) {
  base::Context ctx;
  // A key without a value counts as true, and "true" is matched in any case. Other text, even "1",
  // leaves the option off without an error.
  for (auto [query, want] :
       std::vector<std::pair<std::string, bool>>{{"dont_require_leader", true},
                                                 {"dont_require_leader=true", true},
                                                 {"dont_require_leader=TRUE", true},
                                                 {"dont_require_leader=1", false},
                                                 {"", false}}) {
    base::Result<Config> config = makeConfig(ctx, MustParse("etcd://h:1?" + query));
    ASSERT_TRUE(config.has_value()) << query;
    EXPECT_EQ(config->dont_require_lider, want) << query;
  }
}

TEST(EtcdConfig, Failures) {
  base::Context ctx;
  // Folds a success into "ok", so one comparison covers both outcomes. None of the URLs below gets
  // as far as a connection, so no server is needed.
  auto text = [&](const std::string& url) {
    base::Result<std::shared_ptr<Storager>> store = client::New(ctx, url);
    return store ? std::string("ok") : store.error().text();
  };
  EXPECT_EQ(text(""), "storage url is empty");
  // An upper-case scheme is refused with the same text as a foreign one.
  EXPECT_EQ(text("ETCD://127.0.0.1:2379"), "invalid storage url schema");
  EXPECT_EQ(text("nats://127.0.0.1:4222"), "invalid storage url schema");
  EXPECT_EQ(text("etcd://"), "make config error: invalid host");
  EXPECT_EQ(text("etcd://h:1?batch_size=x"),
            "make config error: strconv.Atoi: parsing \"x\": invalid syntax");
  // A bare number is not read as seconds: "5" lacks a unit and is refused, while "5s" would be a
  // duration.
  EXPECT_EQ(text("etcd://h:1?dial_timeout=5"),
            "make config error: time: missing unit in duration \"5\"");
  // The place of a bad escape decides which step reports it. In the query it passes URL parsing
  // and fails while the config is made; in the path, on the next line, parsing itself fails.
  EXPECT_TRUE(text("etcd://h:1?%zz").starts_with("make config error: invalid URL escape"));
  EXPECT_TRUE(text("etcd://h:1/%zz").starts_with("invalid storage url: "));
}

TEST(EtcdConfig, DontCheckVersion) {
  // The answer is a plain bool, so a query that cannot be parsed, as in the last row, yields false
  // and not an error. The other rows follow the rule for flags: no value or "true" in any case
  // switches it on.
  for (auto [url, want] :
       std::vector<std::pair<std::string, bool>>{{"etcd://h:1?dont_check_version", true},
                                                 {"etcd://h:1?dont_check_version=true", true},
                                                 {"etcd://h:1?dont_check_version=TRUE", true},
                                                 {"etcd://h:1?dont_check_version=1", false},
                                                 {"etcd://h:1?dont_check_version=yes", false},
                                                 {"etcd://h:1", false},
                                                 {"etcd://h:1?%zz", false}}) {
    EXPECT_EQ(client::IsDontCheckVersion(url), want) << url;
  }
}

TEST(EtcdConfig, BatchRangesOf600Names) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back(fmt::format("{:04}", i));
  // Ranges are half-open, as etcd's are, so the end of one is the start of the next: 0000 to 0249
  // end at "/p/0250". The last range has no following name and ends at its own last name plus "Z".
  // "/p/0599Z" sorts after "/p/0599", which is how the final key gets included.
  auto ranges = BatchRanges("/p/", names, 250);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], std::make_pair(std::string("/p/0000"), std::string("/p/0250")));
  EXPECT_EQ(ranges[1], std::make_pair(std::string("/p/0250"), std::string("/p/0500")));
  EXPECT_EQ(ranges[2], std::make_pair(std::string("/p/0500"), std::string("/p/0599Z")));
  // No names give no ranges, so a caller looping over the result sends no request for an empty
  // prefix.
  EXPECT_TRUE(BatchRanges("/p/", {}, 250).empty());
}

TEST(EtcdOffline, KeyOperationsAnswerAtOnce) {
  base::Context ctx;
  Config config;
  // Port 1 on the loopback address is expected to have no listener, so the dial fails.
  // NewWithConfig still hands out a client, which then starts in the offline state.
  config.endpoints = "127.0.0.1:1";
  config.dial_timeout = 200ms;
  auto [run, stop] = base::WithCancel(ctx);
  std::shared_ptr<Client> client = Client::NewWithConfig(run, config);
  EXPECT_FALSE(client->IsOnline());
  // The clock starts after construction, so the dial is not measured. Six calls have to finish
  // within 100 ms together, half of the 200 ms dial timeout: they answer from the known state
  // instead of waiting for a connection.
  const auto start = base::Clock::now();
  base::Result<std::string> got = client->Get(ctx, "/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsErr(got, ErrStorageOffline));
  EXPECT_TRUE(base::Is(client->Set(ctx, "/a", "1", {}), ErrStorageOffline));
  EXPECT_TRUE(base::Is(client->Del(ctx, "/a"), ErrStorageOffline));
  EXPECT_TRUE(IsErr(client->Keys(ctx, "/a"), ErrStorageOffline));
  EXPECT_TRUE(IsErr(client->GetServices(ctx, {}), ErrStorageOffline));
  EXPECT_TRUE(base::Is(client->LockPrefix(ctx, "p"), ErrStorageOffline));
  EXPECT_LT(base::Clock::now() - start, 100ms);

  // The texts callers see, by operation.
  base::Channel<Event> events(1);
  Service service;
  // The two load operations put their own words before the error, yet base::Is must still find
  // ErrStorageOffline beneath them. Callers can thus test for the cause whichever text they are
  // shown.
  for (auto [name, err, want] : std::vector<std::tuple<std::string, base::Error, std::string>>{
           {"Get", got.error(), "storage is offline"},
           {"Version", client->Version(ctx).error(), "storage is offline"},
           {"GetEncoded", client->GetEncoded(ctx, "/a", service), "storage is offline"},
           {"GetService", client->GetService(ctx, "x").error(), "storage is offline"},
           {"UnLockPrefix", client->UnLockPrefix(ctx, "p"), "storage is offline"},
           {"loadData", client->loadData(ctx, "/p/", events),
            "load prefix keys error: storage is offline"},
           {"loadDataWithBatch", client->loadDataWithBatch(ctx, 250, "/p/", events),
            "load prefix keys error: storage is offline"}}) {
    EXPECT_EQ(err.text(), want) << name;
    EXPECT_TRUE(base::Is(err, ErrStorageOffline)) << name;
  }
  // Ping differs from the calls above: it reports the failure of a connection attempt and not the
  // stored offline state. That is why it stays outside the timed part.
  base::Error ping = client->Ping(ctx);
  EXPECT_TRUE(ping.text().starts_with("make connection error: create etcd connect error: "))
      << ping.text();
  stop();
}

// ---- against a server ----

class EtcdTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so keys written by one test are still there for the next.
  // Tests keep to prefixes of their own, or first delete the shared keys they need absent.
  static void SetUpTestSuite() {
    auto server = testsupport::EtcdServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite only leaves that function. This check turns the missing
    // server into a failure of the test before anything uses the pointer.
    ASSERT_NE(server_, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    client_ = NewClient();
    ASSERT_TRUE(client_->IsOnline());
  }
  void TearDown() override {
    // Cancelling comes first: contexts derived from ctx_ end with it, which tells the watchers and
    // keepers of the test to stop before its reference to the client is dropped.
    cancel_();
    client_.reset();
  }

  // The client is bound to ctx_, so this may be called only after SetUp has assigned it, and every
  // client made here is told to end in TearDown.
  std::shared_ptr<Client> NewClient(const std::string& query = "") {
    base::Result<std::shared_ptr<Client>> client =
        Client::New(ctx_, MustParse(server_->url(query)));
    EXPECT_TRUE(client.has_value());
    return client.value_or(nullptr);
  }

  int64_t GrantedTTL(const std::string& key) {
    // The qualification is needed: inside the class the plain name would find this member, which
    // hides the free function.
    return etcd::GrantedTTL(ctx_, server_->endpoint(), key);
  }

  static std::unique_ptr<testsupport::EtcdServer> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Client> client_;
};

std::unique_ptr<testsupport::EtcdServer> EtcdTest::server_;

TEST_F(EtcdTest, KeyOperations) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means that the call succeeded. The tests below use this form throughout.
  ASSERT_FALSE(client_->Set(ctx_, "/kv/a", "1", {}));
  base::Result<std::string> got = client_->Get(ctx_, "/kv/a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "1");
  EXPECT_TRUE(IsErr(client_->Get(ctx_, "/kv/missing"), ErrDataNotFound));

  // The stored value ends in a newline and Version gives "5": the white space is trimmed, while
  // Get would return the value as stored.
  ASSERT_FALSE(client_->Set(ctx_, std::string(kVersionKey), "5\n", {}));
  EXPECT_EQ(client_->Version(ctx_).value_or("?"), "5");

  Service in = Svc("svc", ServiceType::kTessit, true);
  in.name = "n";
  ASSERT_FALSE(client_->SetEncoded(ctx_, "/kv/svc", in, {}));
  Service out;
  ASSERT_FALSE(client_->GetEncoded(ctx_, "/kv/svc", out));
  EXPECT_EQ(out, in);
  // A lone "{" is incomplete JSON. The key exists and can be read, so the failure on the next line
  // comes from decoding, not from missing data.
  ASSERT_FALSE(client_->Set(ctx_, "/kv/bad", "{", {}));
  EXPECT_TRUE(client_->GetEncoded(ctx_, "/kv/bad", out));
  EXPECT_FALSE(client_->Ping(ctx_));
}

TEST_F(EtcdTest, MissingDataTexts) {
  // The server is shared: KeyOperations stores a version, and other tests store service records.
  // Deleting both makes the result independent of the order in which tests run.
  ASSERT_FALSE(client_->Del(ctx_, std::string(kVersionKey)));
  ASSERT_FALSE(client_->Del(ctx_, std::string(kServicesPrefix)));
  Service service;
  for (auto [name, err] : std::vector<std::pair<std::string, base::Error>>{
           {"Get", client_->Get(ctx_, "/missing/key").error()},
           {"GetEncoded", client_->GetEncoded(ctx_, "/missing/key", service)},
           {"Version", client_->Version(ctx_).error()},
           {"GetService", client_->GetService(ctx_, "nobody").error()},
           {"GetActiveService", client_->GetActiveService(ctx_, ServiceType::kTessit).error()}}) {
    EXPECT_EQ(err.text(), "data not found") << name;
    EXPECT_TRUE(base::Is(err, ErrDataNotFound)) << name;
  }
}

TEST_F(EtcdTest, KeysAreTrimmedAndDelRemovesThePrefix) {
  // The keys are written out of order on purpose. etcd returns a range sorted by key, so the
  // expected lists are sorted as well.
  for (const char* key : {"/store/clients/list/2", "/store/clients/list/1", "/store/clients/"}) {
    ASSERT_FALSE(client_->Set(ctx_, key, "v", {}));
  }
  // The prefix is cut from each name, so the key that equals the prefix is reported as an empty
  // string and not left out.
  EXPECT_EQ(client_->Keys(ctx_, "/store/clients/").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"", "list/1", "list/2"}));
  // Without the closing slash the names come out the same. The separator is cut along with the
  // prefix, giving "list/1" and not "/list/1".
  EXPECT_EQ(client_->Keys(ctx_, "/store/clients").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"", "list/1", "list/2"}));
  // The fallback holds one element so that a failed call cannot pass for an empty list. A prefix
  // without keys is a success with no names.
  EXPECT_TRUE(client_->Keys(ctx_, "/nothing/").value_or(std::vector<std::string>{"x"}).empty());

  // "/ab" shares the letters "/a" but not the prefix "/a/". It must outlive the delete, while
  // "/a/y/z", one level deeper, must go.
  for (const char* key : {"/a/x", "/a/y/z", "/ab"}) ASSERT_FALSE(client_->Set(ctx_, key, "v", {}));
  ASSERT_FALSE(client_->Del(ctx_, "/a/"));
  EXPECT_TRUE(IsErr(client_->Get(ctx_, "/a/x"), ErrDataNotFound));
  EXPECT_TRUE(IsErr(client_->Get(ctx_, "/a/y/z"), ErrDataNotFound));
  EXPECT_TRUE(client_->Get(ctx_, "/ab").has_value());
  EXPECT_FALSE(client_->Del(ctx_, "/a/"));  // nothing left: still success
}

TEST_F(EtcdTest, LeaseIsWholeSecondsAndAtLeastFive) {
  ASSERT_FALSE(client_->Set(ctx_, "/ttl/2s", "v", {WithTTL(2s)}));
  ASSERT_FALSE(client_->Set(ctx_, "/ttl/7.9s", "v", {WithTTL(7900ms)}));
  ASSERT_FALSE(client_->Set(ctx_, "/ttl/none", "v", {WithTTL(0s)}));
  // 2 s is below the floor and becomes 5. 7.9 s is cut to 7, not rounded to 8. A TTL of zero is
  // not raised to the floor: it means no lease at all, so the key stays until it is deleted.
  EXPECT_EQ(GrantedTTL("/ttl/2s"), 5);
  EXPECT_EQ(GrantedTTL("/ttl/7.9s"), 7);
  EXPECT_EQ(GrantedTTL("/ttl/none"), 0);
}

TEST_F(EtcdTest, PrefixLockIsExclusiveAcrossClients) {
  std::shared_ptr<Client> other = NewClient();
  EXPECT_EQ(client_->LockPrefix(ctx_, "").text(), "locked prefix is empty");
  EXPECT_EQ(client_->UnLockPrefix(ctx_, "").text(), "locked prefix is empty");
  EXPECT_EQ(client_->UnLockPrefix(ctx_, "never").text(), "prefix \"never\" mutex not found");

  ASSERT_FALSE(client_->LockPrefix(ctx_, "orders"));
  // The other client gives up within its deadline while the lock is held.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  base::Error refused = other->LockPrefix(short_ctx, "orders");
  cancel();
  EXPECT_EQ(refused.text(), "lock prefix \"orders\" error: context deadline exceeded");
  // The holder's own second attempt queues like any other, and giving up leaves the hold alone.
  auto [again_ctx, cancel_again] = base::WithTimeout(ctx_, 300ms);
  base::Error again = client_->LockPrefix(again_ctx, "orders");
  cancel_again();
  EXPECT_EQ(again.text(), "lock prefix \"orders\" error: context deadline exceeded");
  EXPECT_EQ(client_->Keys(ctx_, "/store/lock/orders/").value_or(std::vector<std::string>{}).size(),
            1u);

  std::atomic<bool> locked{false};
  std::thread waiter([&] { locked = !other->LockPrefix(ctx_, "orders"); });
  // The waiter's own key joins the owner's: it is queued behind it.
  ASSERT_TRUE(Eventually([&] {
    return client_->Keys(ctx_, "/store/lock/orders/").value_or(std::vector<std::string>{}).size() ==
           2;
  }));
  EXPECT_FALSE(locked.load());
  ASSERT_FALSE(client_->UnLockPrefix(ctx_, "orders"));
  waiter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(client_->UnLockPrefix(ctx_, "orders").text(), "prefix \"orders\" mutex not found");
  EXPECT_FALSE(other->UnLockPrefix(ctx_, "orders"));
  EXPECT_TRUE(
      other->Keys(ctx_, "/store/lock/orders/").value_or(std::vector<std::string>{"x"}).empty());
}

TEST_F(EtcdTest, RegistrationLifecycle) {
  const std::string key = std::string(kServicesPrefix) + "gw-1";
  Service service = Svc("gw-1", ServiceType::kTolldesk, true);
  EXPECT_EQ(client_->RegisterService(ctx_, Service{}, {}).text(), "service ID is empty");
  ASSERT_FALSE(client_->RegisterService(ctx_, service, {WithTTL(1s)}));
  EXPECT_EQ(GrantedTTL(key), 5);  // the TTL floor; the keeper's timer runs with 1 s
  base::Result<Service> got = client_->GetService(ctx_, "gw-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, service);

  // Present all the time past the lease time: the keeper renews it.
  const auto until = base::Clock::now() + 6s;
  while (base::Clock::now() < until) {
    ASSERT_TRUE(client_->GetService(ctx_, "gw-1").has_value());
    ctx_.WaitFor(250ms);
  }

  // Deregistering removes the record at once, without waiting for the lease to run out. Doing it
  // again for an absent ID still succeeds, so callers may repeat it.
  ASSERT_FALSE(client_->DeregisterService(ctx_, "gw-1"));
  EXPECT_TRUE(IsErr(client_->GetService(ctx_, "gw-1"), ErrDataNotFound));
  EXPECT_FALSE(client_->DeregisterService(ctx_, "gw-1"));
  EXPECT_EQ(client_->GetService(ctx_, "").error().text(), "service ID is empty");
}

// The end of the registration's context is how a service stops: its record goes at once, not
// with its lease, and the revoke that removes it needs no live context.
TEST_F(EtcdTest, RegistrationLeavesWithItsContext) {
  LogCapture logs;
  auto [reg_ctx, end] = base::WithCancel(logs.Attach(ctx_));
  ASSERT_FALSE(client_->RegisterService(reg_ctx, Svc("gw-2"), {WithTTL(30s)}));
  ASSERT_TRUE(client_->GetService(ctx_, "gw-2").has_value());
  const auto ended = base::Clock::now();
  end();
  ASSERT_TRUE(
      Eventually([&] { return IsErr(client_->GetService(ctx_, "gw-2"), ErrDataNotFound); }, 5s));
  EXPECT_LT(base::Clock::now() - ended, 1s);
  EXPECT_TRUE(Eventually([&] { return logs.Count("service deregistered") == 1; }));
  EXPECT_EQ(logs.Count("service lease revoke error"), 0u) << logs.First("service lease revoke");
}

TEST_F(EtcdTest, RegistrationWithoutTTLLastsThirtySeconds) {
  LogCapture logs;
  // The capturing context goes to RegisterService alone. The keeper logs through the context of
  // its registration, so its messages arrive here although the client was made without the
  // capture.
  const base::Context ctx = logs.Attach(ctx_);
  ASSERT_FALSE(client_->RegisterService(ctx, Svc("gw-30"), {}));
  EXPECT_EQ(GrantedTTL(std::string(kServicesPrefix) + "gw-30"), 30);
  // The keeper's timer runs with the same 30 s.
  EXPECT_TRUE(Eventually([&] { return logs.Count("connecting timer: 30s") == 1; }));
  ASSERT_FALSE(client_->DeregisterService(ctx_, "gw-30"));
  EXPECT_TRUE(IsErr(client_->GetService(ctx_, "gw-30"), ErrDataNotFound));
}

TEST_F(EtcdTest, AutoSyncDialsTheMembersClientURLs) {
  // Port 1 refuses at once: the live endpoint behind it is dialled without waiting out the
  // dead one's share of the dial timeout.
  const auto start = base::Clock::now();
  base::Result<std::shared_ptr<Client>> made =
      Client::New(ctx_, MustParse("etcd://127.0.0.1:1," + server_->endpoint() +
                                  "?autosync_interval=100ms&dial_timeout=4s"));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Client> client = *made;
  // 1.5 s is well below the 4 s dial timeout, so this fails if the refused endpoint holds up the
  // live one.
  EXPECT_LT(base::Clock::now() - start, 1500ms);
  ASSERT_TRUE(client->IsOnline());
  EXPECT_EQ(client->endpoint(), server_->endpoint());
  EXPECT_EQ(client->endpoints(), (std::vector<std::string>{"127.0.0.1:1", server_->endpoint()}));

  // The one member advertises the fixture's client URL.
  const std::string advertised = "http://" + server_->endpoint();
  ASSERT_TRUE(
      Eventually([&] { return client->endpoints() == std::vector<std::string>{advertised}; }, 5s));
  // The next connection is made to the synced list.
  ASSERT_FALSE(client->Close(ctx_));
  EXPECT_TRUE(Eventually([&] { return client->endpoint() == advertised; }));
  EXPECT_FALSE(client->Set(ctx_, "/autosync/k", "v", {}));
  EXPECT_EQ(client->Get(ctx_, "/autosync/k").value_or(""), "v");
}

TEST_F(EtcdTest, DiscoveryFiltersAndPicks) {
  ASSERT_FALSE(client_->Del(ctx_, std::string(kServicesPrefix)));
  // ASSERT in a lambda leaves the lambda, not the test. A failed put is recorded and the checks
  // below still run.
  auto put = [&](const Service& s) {
    ASSERT_FALSE(client_->SetEncoded(ctx_, std::string(kServicesPrefix) + s.id, s, {}));
  };
  put(Svc("b1", ServiceType::kTessit, true));
  put(Svc("b2", ServiceType::kTessit, true));
  put(Svc("b3", ServiceType::kTessit));
  put(Svc("s1", ServiceType::kOrvane, true));
  // A record that cannot be decoded must not spoil discovery. The listings below skip it, while
  // asking for it by its ID fails.
  ASSERT_FALSE(client_->Set(ctx_, std::string(kServicesPrefix) + "junk", "not json", {}));

  auto ids = [](const std::vector<Service>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(client_->GetServices(ctx_, {}).value()),
            (std::vector<std::string>{"b1", "b2", "b3", "s1"}));
  EXPECT_EQ(ids(client_->GetServices(ctx_, {WithServiceType(ServiceType::kTessit)}).value()),
            (std::vector<std::string>{"b1", "b2", "b3"}));
  // Filters are combined, so a record has to pass both. b3 has the type but is not available, s1
  // is available but of another type, and b1 and b2 remain.
  EXPECT_EQ(
      ids(client_
              ->GetServices(ctx_, {WithAvailableService(), WithServiceType(ServiceType::kTessit)})
              .value()),
      (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE(client_->GetService(ctx_, "junk").has_value());

  std::set<std::string> picked;
  // Fifty picks are enough to see both candidates: with an even draw between two, the chance of
  // missing one is about 2 to the power of -49. The comparison also proves that the unavailable b3
  // is never picked.
  for (int i = 0; i < 50; ++i) {
    base::Result<Service> s = client_->GetActiveService(ctx_, ServiceType::kTessit);
    ASSERT_TRUE(s.has_value());
    picked.insert(s->id);
  }
  EXPECT_EQ(picked, (std::set<std::string>{"b1", "b2"}));
  EXPECT_TRUE(IsErr(client_->GetActiveService(ctx_, ServiceType::kHestor), ErrDataNotFound));
  ASSERT_FALSE(client_->Del(ctx_, std::string(kServicesPrefix)));
}

// Reads the next state, waiting at most `limit`.
std::optional<PrefixCacheState> NextState(base::Channel<PrefixCacheState>& states,
                                          base::Duration limit = 10s) {
  // Waits on a background context and not the test's own, so states can still be read after the
  // test has cancelled its context. A timeout gives an empty optional, which equals no state and
  // so fails the comparison.
  return states.ReceiveUntil(base::Context::Background(), base::Clock::now() + limit);
}
std::optional<Event> NextEvent(base::Channel<Event>& events, base::Duration limit = 10s) {
  return events.ReceiveUntil(base::Context::Background(), base::Clock::now() + limit);
}

TEST_F(EtcdTest, WatchDeliversPutsAndDeletes) {
  auto [wctx, end] = base::WithCancel(ctx_);
  auto events = client_->RegisterWatcher(wctx, "/watch/a/", {});
  ASSERT_TRUE(events.has_value());
  // The watch starts on the watcher's first check; wait for it through a probe key.
  ASSERT_TRUE(Eventually([&] {
    // The put is repeated because a watcher without loading reports only changes made after its
    // watch began, so an early probe may go unseen. Several probes can end up in the queue.
    client_->Set(ctx_, "/watch/a/probe", "p", {});
    return (*events)->size() > 0;
  }));
  ASSERT_FALSE(client_->Set(ctx_, "/watch/a/k", "v1", {}));
  // This key lies outside "/watch/a/". If the watch let it through, it would show up between the
  // put and the delete expected below.
  ASSERT_FALSE(client_->Set(ctx_, "/watch/other", "x", {}));
  ASSERT_FALSE(client_->Del(ctx_, "/watch/a/k"));
  auto next = [&] {
    std::optional<Event> ev;
    // Skips the leftover probes. An empty optional ends the loop too, so a missing event fails the
    // comparison instead of looping for ever.
    do {
      ev = NextEvent(**events);
    } while (ev && ev->prefix == "/watch/a/probe");
    return ev;
  };
  EXPECT_EQ(next(), (Event{"/watch/a/k", "v1", false}));
  // A delete names the key but has no value, and its flag is set.
  EXPECT_EQ(next(), (Event{"/watch/a/k", "", true}));
  end();
  // The queue is closed once the watcher has ended.
  EXPECT_TRUE(Eventually([&] { return (*events)->closed(); }));
}

TEST_F(EtcdTest, LoadInBatchesThenWatch) {
  for (int i = 0; i < 600; ++i) {
    // The names are padded to four digits so that key order is the same as numeric order. The
    // values are not padded, so key "/load/0007" holds "7".
    ASSERT_FALSE(client_->Set(ctx_, fmt::format("/load/{:04}", i), std::to_string(i), {}));
  }
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto [wctx, end] = base::WithCancel(ctx_);
  auto events = client_->RegisterWatcher(wctx, "/load/", {WithLoadData(states)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(NextState(*states), PrefixLoading);
  for (int i = 0; i < 600; ++i) {
    std::optional<Event> ev = NextEvent(**events);
    ASSERT_TRUE(ev.has_value()) << i;
    // With the default batch size of 250, the 600 keys take three reads. Checking each event in
    // turn shows that no key is lost, doubled or out of order where one batch meets the next, at
    // 250 and 500.
    EXPECT_EQ(*ev, (Event{fmt::format("/load/{:04}", i), std::to_string(i), false}));
  }
  EXPECT_EQ(NextState(*states), PrefixLoaded);
  // The watch must take over exactly where the load ended. A loaded key reported again would come
  // out of the queue ahead of this one.
  ASSERT_FALSE(client_->Set(ctx_, "/load/new", "n", {}));
  EXPECT_EQ(NextEvent(**events), (Event{"/load/new", "n", false}));
  end();
  // One last PrefixOffline, then the queue closes.
  EXPECT_EQ(NextState(*states), PrefixOffline);
  EXPECT_TRUE(Eventually([&] { return (*events)->closed(); }));
}

TEST_F(EtcdTest, LoadKeyByKeyAndEmptyPrefix) {
  std::shared_ptr<Client> by_key = NewClient("batch_size=0");
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(client_->Set(ctx_, fmt::format("/one/{}", i), "v", {}));
  }
  // loadData runs on this thread and nobody reads meanwhile, so the queue has to hold all the
  // keys. Ten places are ample for three.
  base::Channel<Event> events(10);
  ASSERT_FALSE(by_key->loadData(ctx_, "/one/", events));
  EXPECT_EQ(events.size(), 3u);

  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto [wctx, end] = base::WithCancel(ctx_);
  auto empty = client_->RegisterWatcher(wctx, "/empty/", {WithLoadData(states)});
  ASSERT_TRUE(empty.has_value());
  // A prefix without keys still passes through both states, so a consumer waiting for PrefixLoaded
  // is not left hanging when there is nothing to load.
  EXPECT_EQ(NextState(*states), PrefixLoading);
  EXPECT_EQ(NextState(*states), PrefixLoaded);
  EXPECT_EQ((*empty)->size(), 0u);
  end();
}

// A client whose watches count as stalled after `stall_limit` without any response.
std::shared_ptr<Client> StallingClient(const base::Context& ctx, const std::string& url,
                                       base::Duration stall_limit) {
  // The two timings are set on the Config directly and the client is made with NewWithConfig,
  // which takes the changed Config as it is. Short values keep the tests to seconds.
  Config config = makeConfig(ctx, MustParse(url)).value();
  config.watch_stall_limit = stall_limit;
  config.watch_retry_pause = 300ms;
  return Client::NewWithConfig(ctx, config);
}

TEST_F(EtcdTest, QuietWatchWithoutProgressCountsAsStalled) {
  // etcd's default progress interval is ten minutes: nothing arrives on a quiet prefix.
  LogCapture logs;
  const base::Context ctx = logs.Attach(ctx_);
  std::shared_ptr<Client> client = StallingClient(ctx, server_->url(), 1500ms);
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = client->RegisterWatcher(ctx, "/stall/", {WithLoadData(states)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(NextState(*states), PrefixLoading);
  EXPECT_EQ(NextState(*states), PrefixLoaded);
  // Stalled: stopped, then watched and loaded again.
  EXPECT_EQ(NextState(*states), PrefixOffline);
  // Read without polling: the message has to be logged before the offline state is sent. The next
  // stall is at least another 1.5 s away, so the count is still one.
  EXPECT_EQ(logs.Count("etcd watching progress error"), 1u);
  EXPECT_EQ(NextState(*states), PrefixLoading);
  EXPECT_EQ(NextState(*states), PrefixLoaded);
  // Confirms the cause: not one progress notification came, so silence alone made the watch count
  // as stalled.
  EXPECT_EQ(logs.Count("receive progress notify"), 0u);
}

// A server of its own: stopped and started again.
TEST(EtcdRestart, WatcherReportsOfflineAndReloads) {
  auto server = testsupport::EtcdServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The short dial timeout makes failed attempts during the outage end soon, so the client notices
  // the restarted server without a long wait.
  Config config = makeConfig(ctx, MustParse((*server)->url("dial_timeout=500ms"))).value();
  config.watch_retry_pause = 300ms;
  std::shared_ptr<Client> client = Client::NewWithConfig(ctx, config);
  ASSERT_TRUE(client->IsOnline());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->Set(ctx, fmt::format("/r/{}", i), "v", {}));

  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = client->RegisterWatcher(ctx, "/r/", {WithLoadData(states)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(NextState(*states), PrefixLoading);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextEvent(**events).has_value());
  EXPECT_EQ(NextState(*states), PrefixLoaded);

  (*server)->Stop();
  EXPECT_EQ(NextState(*states), PrefixOffline);
  EXPECT_TRUE(Eventually([&] { return !client->IsOnline(); }));
  EXPECT_TRUE(IsErr(client->Get(ctx, "/r/0"), ErrStorageOffline));
  // Waiting for the store costs no processor time: a watcher that spun while the store is away
  // would take a core of its own.
  const auto cpu = [] {
    // This clock adds up the processor time of all threads in this process, the client's
    // background tasks included. Time asleep does not count, and the server's own process is not
    // part of it.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(2s);
  // A thread spinning through the 2 s would use about 2 s of processor time. The limit of 500 ms
  // is a quarter of one core, which leaves room for periodic dial attempts.
  EXPECT_LT(cpu() - cpu_before, 500ms);

  ASSERT_FALSE((*server)->Restart());
  EXPECT_TRUE(Eventually([&] { return client->IsOnline(); }));
  // Any further offline reports of the outage come before the reload.
  std::optional<PrefixCacheState> s;
  // The number of offline reports depends on how many attempts fail during the outage, so they are
  // skipped and not counted. A timeout gives an empty optional, which ends the loop and fails the
  // check after it.
  do {
    s = NextState(*states, 15s);
  } while (s == PrefixOffline);
  EXPECT_EQ(s, PrefixLoading);
  // A set, so five events prove five different keys whatever their order. The keys survive the
  // restart, and the reload has to bring all of them again.
  std::set<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    std::optional<Event> ev = NextEvent(**events);
    ASSERT_TRUE(ev.has_value());
    keys.insert(ev->prefix);
  }
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(NextState(*states), PrefixLoaded);
  cancel();
  EXPECT_TRUE(Eventually([&] { return (*events)->closed(); }));
  client.reset();
}

TEST(EtcdProgress, NotificationsKeepAQuietWatchAlive) {
  // The server notifies every 500 ms and the client below stalls after 1500 ms, so a notification
  // can come late without the watch being given up.
  auto server =
      testsupport::EtcdServer::Start({"--experimental-watch-progress-notify-interval=500ms"});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  LogCapture logs;
  auto [run, cancel] = base::WithCancel(logs.Attach(base::Context::Background()));
  std::shared_ptr<Client> client = StallingClient(run, (*server)->url(), 1500ms);
  ASSERT_TRUE(client->IsOnline());
  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  auto events = client->RegisterWatcher(run, "/quiet/", {WithLoadData(states)});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(NextState(*states), PrefixLoading);
  EXPECT_EQ(NextState(*states), PrefixLoaded);

  // Well past two stall limits of silence, every notification having reset the stall timer.
  EXPECT_TRUE(Eventually([&] { return logs.Count("receive progress notify") >= 7; }, 15s));
  // Seven notifications 500 ms apart span about 3.5 s, more than two stall limits of 1.5 s.
  // Without the timer being reset, the watch would have been stopped at least once by now.
  EXPECT_EQ(logs.Count("etcd watching progress error"), 0u);
  EXPECT_EQ(logs.Count("call stop watching"), 0u);
  // TryReceive does not wait. An empty queue means that no state followed PrefixLoaded: the watch
  // neither went offline nor loaded again.
  EXPECT_FALSE(states->TryReceive().has_value());
  // A notification is no event.
  EXPECT_EQ((*events)->size(), 0u);

  ASSERT_FALSE(client->Set(run, "/quiet/k", "v", {}));
  EXPECT_EQ(NextEvent(**events), (Event{"/quiet/k", "v", false}));
  cancel();
  EXPECT_TRUE(Eventually([&] { return (*events)->closed(); }));
  client.reset();
}

TEST(EtcdRestart, RegistrationWaitsForTheStore) {
  auto server = testsupport::EtcdServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  LogCapture logs;
  auto [run, cancel] = base::WithCancel(logs.Attach(base::Context::Background()));
  base::Result<std::shared_ptr<Client>> made =
      Client::New(run, MustParse((*server)->url("dial_timeout=500ms")));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Client> client = *made;
  ASSERT_TRUE(client->IsOnline());

  (*server)->Stop();
  ASSERT_TRUE(Eventually([&] { return !client->IsOnline(); }));
  // Accepted while etcd is away; the keeper writes the record once it is back.
  EXPECT_FALSE(
      client->RegisterService(run, Svc("gw-late", ServiceType::kTolldesk, true), {WithTTL(1s)}));
  EXPECT_EQ(logs.First("init update service error: "),
            "init update service error: storage is offline");

  ASSERT_FALSE((*server)->Restart());
  ASSERT_TRUE(Eventually([&] { return client->IsOnline(); }));
  // Within one timer period (1 s) of the reconnection.
  EXPECT_TRUE(Eventually([&] { return client->GetService(run, "gw-late").has_value(); }, 5s));
  const std::string key = std::string(kServicesPrefix) + "gw-late";
  EXPECT_EQ(GrantedTTL(run, (*server)->endpoint(), key), 5);

  ASSERT_FALSE(client->DeregisterService(run, "gw-late"));
  EXPECT_TRUE(IsErr(client->GetService(run, "gw-late"), ErrDataNotFound));
  cancel();
  client.reset();
}

// ---- a cluster of three ----

std::vector<std::string> Endpoints(
    const std::vector<std::unique_ptr<testsupport::EtcdServer>>& members) {
  std::vector<std::string> endpoints;
  for (const auto& m : members) endpoints.push_back(m->endpoint());
  return endpoints;
}

// The store URL of `endpoints`, with `query` ("?..." or nothing) after them.
base::URL ClusterURL(const std::vector<std::string>& endpoints, std::string_view query = "") {
  return MustParse("etcd://" + fmt::format("{}", fmt::join(endpoints, ",")) + std::string(query));
}

// The member the client uses is lost under load, killed or hung with its connections open: the
// client moves to another member with no call failing, no watch going offline or reloading, and
// the registration's record kept; a change made after the loss reaches the watch.
TEST(EtcdCluster, LosingTheMemberInUseIsInvisible) {
  // The two faults are noticed differently. A killed process has its connections closed by the
  // system, so the client sees errors at once. A paused one keeps its sockets open and sends
  // nothing, so the client has to conclude from the silence that the member is gone.
  enum class Fault { kKill, kPause };
  for (Fault fault : {Fault::kKill, Fault::kPause}) {
    SCOPED_TRACE(fault == Fault::kKill ? "kill -9" : "SIGSTOP");
    auto members = testsupport::EtcdServer::StartCluster(3);
    ASSERT_TRUE(members.has_value()) << members.error().text();
    const std::vector<std::string> endpoints = Endpoints(*members);
    // Made anew for each fault, so the counts of messages at the end of the loop body belong to
    // this round alone.
    LogCapture logs;
    auto [ctx, cancel] = base::WithCancel(logs.Attach(base::Context::Background()));
    auto made = Client::New(ctx, ClusterURL(endpoints));
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<Client> client = *made;
    ASSERT_TRUE(client->IsOnline());

    // The shortest lease: a keep-alive that does not follow the move lets it lapse in the test.
    ASSERT_FALSE(
        client->RegisterService(ctx, Svc("gw-1", ServiceType::kTolldesk, true), {WithTTL(5s)}));
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(client->Set(ctx, fmt::format("/s/{:02}", i), "v0", {}));
    }
    // There is room for far more states than expected, so an unwanted offline report or reload is
    // kept in the queue for the check at the end.
    auto states = std::make_shared<base::Channel<PrefixCacheState>>(16);
    auto events = client->RegisterWatcher(ctx, "/s/", {WithLoadData(states)});
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(NextState(*states), PrefixLoading);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(NextEvent(**events).has_value());
    ASSERT_EQ(NextState(*states), PrefixLoaded);

    const std::string used = client->endpoint();
    auto victim = std::find_if(members->begin(), members->end(),
                               [&](const auto& m) { return m->endpoint() == used; });
    ASSERT_NE(victim, members->end());
    // The observer further down is given these alone, so it never dials the member that was lost.
    std::vector<std::string> survivors;
    for (const std::string& e : endpoints) {
      if (e != used) survivors.push_back(e);
    }

    // Reads as priced checks make them, from four threads, until told to stop.
    std::mutex mu;
    std::vector<base::Duration> waits;
    std::vector<std::string> failures;
    // Declared after the mutex and the vectors its threads use, so it is destroyed before them
    // when an ASSERT leaves the test early.
    testsupport::LoadThreads readers;
    for (int t = 0; t < 4; ++t) {
      readers.Start([&, t] {
        for (int n = 0; readers.running(); ++n) {
          // The deadline is far longer than the 6 s allowed below, so a stuck call shows up as a
          // long wait instead of being cut short near the limit.
          auto [call, stop] = base::WithTimeout(ctx, 15s);
          const auto start = base::Clock::now();
          base::Error err;
          // Even rounds read one key and odd rounds run discovery, so both kinds of read meet the
          // fault. The offset spreads the threads over the 20 keys: thread 3 in round 6 reads (15
          // + 6) % 20 = 1, which is "/s/01".
          if (n % 2 == 0) {
            auto got = client->Get(call, fmt::format("/s/{:02}", (t * 5 + n) % 20));
            if (!got) err = got.error();
          } else {
            auto found = client->GetServices(call, {WithServiceType(ServiceType::kTolldesk)});
            if (!found) err = found.error();
          }
          stop();
          std::lock_guard lock(mu);
          waits.push_back(base::Clock::now() - start);
          if (err) failures.push_back(err.text());
        }
      });
    }
    // Gives the readers time to get going, so the member is lost with calls in flight and not
    // before the load begins.
    std::this_thread::sleep_for(300ms);
    if (fault == Fault::kKill) {
      (*victim)->Kill();
    } else {
      (*victim)->Pause();
    }
    EXPECT_TRUE(Eventually([&] { return client->endpoint() != used; }, 15s));
    // A move, not an outage.
    const ConnectionStats connection = client->connection_stats();
    EXPECT_TRUE(connection.connected);
    // Moving to another member is counted as a failover, while a reconnect would mean that the
    // client had been without any connection. Exactly one move also rules out hopping between the
    // survivors.
    EXPECT_EQ(connection.failovers, 1u);
    EXPECT_EQ(connection.reconnects, 0u);
    base::Error set = client->Set(ctx, "/s/07", "after", {});
    ASSERT_FALSE(set) << set.text();
    // The 20 loaded events were taken out earlier, so this must be the next one. After a reload,
    // records with "v0" would come first.
    EXPECT_EQ(NextEvent(**events), (Event{"/s/07", "after", false}));

    // Past the record's lease time, read from the members that are left.
    auto [octx, ocancel] = base::WithCancel(base::Context::Background());
    // The observer has a context without the capture, so its own messages do not enter the counts
    // checked below.
    auto observer = Client::New(octx, ClusterURL(survivors));
    ASSERT_TRUE(observer.has_value());
    // Fourteen rounds of 500 ms last 7 s, longer than the 5 s lease. The record can be there to
    // the end only if renewals continue through the new member.
    for (int i = 0; i < 14; ++i) {
      EXPECT_TRUE((*observer)->GetService(octx, "gw-1").has_value()) << "record lapsed, " << i;
      std::this_thread::sleep_for(500ms);
    }
    // The readers have to be finished before this point, because `failures` and `waits` are read
    // and sorted below without the mutex.
    readers.Stop();

    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    std::sort(waits.begin(), waits.end());
    const base::Duration longest = waits.back();
    // Integer arithmetic on the sorted list: with 1000 reads this is index 990, so nine reads took
    // at least as long. The index stays below the size for any number of reads from one up.
    const base::Duration p99 = waits[waits.size() * 99 / 100];
    std::cout << "  " << waits.size() << " reads, p99 "
              << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()
              << " ms, longest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
    EXPECT_LT(longest, 6s);
    EXPECT_FALSE(states->TryReceive().has_value()) << "the watch went offline or reloaded";
    EXPECT_EQ(logs.Count("call stop watching"), 0u);
    EXPECT_EQ(logs.Count("receive dis"), 0u);
    EXPECT_EQ(logs.Count("no etcd member answers"), 0u);
    // The loss is reported once and by the name of the member, however many calls ran into it.
    EXPECT_EQ(logs.Count("etcd member " + used + " is lost"), 1u);

    ocancel();
    observer->reset();
    cancel();
    client.reset();
    (*victim)->Resume();
  }
}

// A TCP relay on a loopback port in front of one member, which can hold the member's answers
// back: what a client sends still reaches the member and is carried out there, but the answers
// wait in the relay, as when a connection breaks after the request went out.
class AnswerHoldingRelay {
 public:
  explicit AnswerHoldingRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        listen(listen_fd_, 16) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  AnswerHoldingRelay(const AnswerHoldingRelay&) = delete;
  AnswerHoldingRelay& operator=(const AnswerHoldingRelay&) = delete;
  ~AnswerHoldingRelay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_fd_);
  }

  std::string endpoint() const { return fmt::format("127.0.0.1:{}", port_); }
  void HoldAnswers() { holding_ = true; }

 private:
  // Waits for `fd` to become readable for at most 50 ms, so that the loops see stop_ in time;
  // while `held`, does not look at its data at all.
  bool Readable(int fd, bool held) {
    pollfd p{.fd = fd, .events = static_cast<short>(held ? 0 : POLLIN), .revents = 0};
    return poll(&p, 1, 50) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !held;
  }

  void Accept() {
    while (!stop_) {
      if (!Readable(listen_fd_, false)) continue;
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      const int member = testsupport::ConnectLoopback(target_port_);
      fds_.push_back(client);
      if (member < 0) continue;
      fds_.push_back(member);
      pumps_.emplace_back([this, client, member] { Pump(client, member, false); });
      pumps_.emplace_back([this, client, member] { Pump(member, client, true); });
    }
  }

  void Pump(int from, int to, bool answers) {
    char buf[16384];
    while (!stop_) {
      if (!Readable(from, answers && holding_)) continue;
      const ssize_t n = recv(from, buf, sizeof(buf), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n && !stop_;) {
        const ssize_t w = send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return;
        sent += w;
      }
    }
    shutdown(to, SHUT_WR);
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  // Touched by the acceptor only, and by the destructor once the acceptor has ended.
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;  // last: started when everything it uses exists
};

int PortOf(const std::string& endpoint) {
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// The names of the keys under the lock prefix of `prefix`, read through `client`.
std::vector<std::string> LockKeys(Client& client, const base::Context& ctx,
                                  const std::string& prefix) {
  auto keys = client.Keys(ctx, std::string(kLockKeyPrefix) + prefix + "/");
  if (!keys) return {"(read failed: " + keys.error().text() + ")"};
  return *keys;
}

// Whether `client` takes the lock of `prefix` within `limit`, far below the lease's 60 s, and
// lets it go again.
bool TakesLockPromptly(Client& client, const base::Context& ctx, const std::string& prefix,
                       base::Duration limit = 3s) {
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::Error err = client.LockPrefix(lock_ctx, prefix);
  cancel();
  EXPECT_FALSE(err) << err.text();
  return !err && !client.UnLockPrefix(ctx, prefix);
}

// An unlock made just after the member in use was killed reaches the member the client moves
// to, so the lock is free at once rather than held until the session ends.
TEST(EtcdCluster, UnlockAfterTheMemberInUseIsKilled) {
  auto members = testsupport::EtcdServer::StartCluster(3);
  ASSERT_TRUE(members.has_value()) << members.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto made = Client::New(ctx, ClusterURL(Endpoints(*members)));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Client> client = *made;
  ASSERT_FALSE(client->LockPrefix(ctx, "orders"));

  const std::string used = client->endpoint();
  std::vector<std::string> survivors;
  for (auto& m : *members) {
    if (m->endpoint() == used) {
      m->Kill();
    } else {
      survivors.push_back(m->endpoint());
    }
  }
  base::Error unlocked = client->UnLockPrefix(ctx, "orders");
  EXPECT_FALSE(unlocked) << unlocked.text();

  auto other = Client::New(ctx, ClusterURL(survivors));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(LockKeys(**other, ctx, "orders"), std::vector<std::string>{});
  EXPECT_TRUE(TakesLockPromptly(**other, ctx, "orders"));
  cancel();
}

// A waiter queued on the member that is killed goes on waiting on the next one; when it gives
// up at its deadline, its key goes from the member in use, and the lock is free once the holder
// lets it go.
TEST(EtcdCluster, AWaiterCutOffByAMoveLeavesNoKey) {
  auto members = testsupport::EtcdServer::StartCluster(3);
  ASSERT_TRUE(members.has_value()) << members.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testsupport::EtcdServer& victim = *members->front();
  std::vector<std::string> survivors;
  for (size_t i = 1; i < members->size(); ++i) survivors.push_back((*members)[i]->endpoint());
  std::vector<std::string> victim_first = {victim.endpoint()};
  victim_first.insert(victim_first.end(), survivors.begin(), survivors.end());

  auto holder = Client::New(ctx, ClusterURL(survivors));
  auto waiter = Client::New(ctx, ClusterURL(victim_first));
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_EQ((*waiter)->endpoint(), victim.endpoint());
  ASSERT_FALSE((*holder)->LockPrefix(ctx, "orders"));
  const std::vector<std::string> held = LockKeys(**holder, ctx, "orders");
  ASSERT_EQ(held.size(), 1u);

  base::Error waited;
  std::thread attempt([&] { waited = (*waiter)->LockPrefix(ctx, "orders"); });
  ASSERT_TRUE(Eventually([&] { return LockKeys(**holder, ctx, "orders").size() == 2; }));
  victim.Kill();
  attempt.join();  // within the lock's limit of 5 s
  EXPECT_EQ(waited.text(), "lock prefix \"orders\" error: context deadline exceeded");
  EXPECT_NE((*waiter)->endpoint(), victim.endpoint());
  EXPECT_TRUE(Eventually([&] { return LockKeys(**holder, ctx, "orders") == held; }, 3s))
      << fmt::format("{}", LockKeys(**holder, ctx, "orders"));

  ASSERT_FALSE((*holder)->UnLockPrefix(ctx, "orders"));
  EXPECT_TRUE(TakesLockPromptly(**waiter, ctx, "orders"));
  EXPECT_EQ(LockKeys(**holder, ctx, "orders"), std::vector<std::string>{});
  cancel();
}

// A lock request carried out by a member whose answer never comes back: the client moves on,
// repeats the request on the next member, finds the key it made and holds the lock; nothing is
// left once it unlocks.
TEST(EtcdCluster, ALockRequestWhoseAnswerIsLostLeavesNoKey) {
  auto members = testsupport::EtcdServer::StartCluster(3);
  ASSERT_TRUE(members.has_value()) << members.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  AnswerHoldingRelay relay(PortOf(members->front()->endpoint()));
  std::vector<std::string> others;
  for (size_t i = 1; i < members->size(); ++i) others.push_back((*members)[i]->endpoint());
  std::vector<std::string> relay_first = {relay.endpoint()};
  relay_first.insert(relay_first.end(), others.begin(), others.end());

  auto client = Client::New(ctx, ClusterURL(relay_first));
  auto observer = Client::New(ctx, ClusterURL(others));
  ASSERT_TRUE(client.has_value() && observer.has_value());
  ASSERT_EQ((*client)->endpoint(), relay.endpoint());

  relay.HoldAnswers();
  std::atomic<bool> done{false};
  base::Error locked;
  std::thread attempt([&] {
    locked = (*client)->LockPrefix(ctx, "orders");
    done = true;
  });
  // The member made the key while the client still waits for its answer.
  EXPECT_TRUE(Eventually([&] { return LockKeys(**observer, ctx, "orders").size() == 1; }));
  EXPECT_FALSE(done.load());
  attempt.join();  // the keeper leaves the silent member after its ping limit
  EXPECT_NE((*client)->endpoint(), relay.endpoint());
  ASSERT_FALSE(locked) << locked.text();
  EXPECT_EQ(LockKeys(**observer, ctx, "orders").size(), 1u);

  ASSERT_FALSE((*client)->UnLockPrefix(ctx, "orders"));
  EXPECT_EQ(LockKeys(**observer, ctx, "orders"), std::vector<std::string>{});
  EXPECT_TRUE(TakesLockPromptly(**observer, ctx, "orders"));
  cancel();
}

}  // namespace
// Discovery reads the member in use without a round through the leader, but not from a member
// that has lost its leader: cut off from the cluster, its copy may no longer follow it. Such a
// member refuses the read, and discovery answers from the records of its last successful read,
// saying so once.
TEST(EtcdCluster, AMemberWithoutLeaderDoesNotAnswerDiscovery) {
  auto members = testsupport::EtcdServer::StartCluster(3);
  ASSERT_TRUE(members.has_value()) << members.error().text();
  LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(logs.Attach(base::Context::Background()));
  // Requests to a member without a leader may wait for their full timeout. One second instead of
  // the default five lets the polling below make several attempts.
  auto made = Client::New(ctx, ClusterURL(Endpoints(*members), "?request_timeout=1s"));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Client> client = *made;
  // Written directly and not registered, so the record has no lease and needs no keeper, whose
  // renewals would fail once the cluster has lost its majority.
  ASSERT_FALSE(client->SetEncoded(ctx, std::string(kServicesPrefix) + "billing-1",
                                  Svc("billing-1", ServiceType::kTessit, true), {}));
  // This read supplies the records that discovery falls back on later. The check that nothing has
  // been logged yet makes sure that it was answered by the store.
  auto before = client->GetServices(ctx, {});
  ASSERT_TRUE(before.has_value()) << before.error().text();
  ASSERT_EQ(logs.Count("store is offline ("), 0u);
  ASSERT_EQ(before->size(), 1u);

  // The two members the client does not use go; the one left loses its leader.
  const std::string used = client->endpoint();
  // A cluster of three needs two votes to elect a leader, so the single member left cannot get
  // one. `used` was copied beforehand, as the client may change its endpoint while members
  // disappear.
  for (auto& m : *members) {
    if (m->endpoint() != used) m->Kill();
  }
  // Declared outside the lambda so that the last error is still there for the failure message. The
  // member notices the loss only after an election timeout, so early pings may succeed or fail in
  // another way.
  base::Error ping;
  ASSERT_TRUE(Eventually([&] {
    ping = client->Ping(ctx);
    return ping && base::Is(ping, ErrNoLeader);
  })) << ping.text();
  auto after = client->GetServices(ctx, {});
  ASSERT_TRUE(after.has_value()) << after.error().text();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, "billing-1");
  // Refused ("etcdserver: no leader"), or, once the client gave up on the member, not asked.
  EXPECT_EQ(logs.Count("store is offline ("), 1u) << logs.First("store is offline");
  // The text in the brackets is the cause and can vary, so the start and the rest of the message
  // are matched separately.
  EXPECT_NE(logs.First("store is offline (")
                .find("): services are found in the records of the last successful read"),
            std::string::npos)
      << logs.First("store is offline");
  cancel();
  client.reset();
}

}  // namespace storage::etcd
