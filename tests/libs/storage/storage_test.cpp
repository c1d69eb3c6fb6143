/*
 * Checks the parts of the storage contract that need no running store: how options combine, the
 * text of events and errors, service filtering, and the operations that Storager builds on its
 * virtual methods. MapStore implements those virtual methods over a map and a vector, which the
 * tests fill or break directly before calling Version, GetActiveService, SetEncoded or GetEncoded.
 * The errors that come back are compared with the shared error values, because callers tell
 * failures apart by them.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace storage {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, StartFromZeroAndApplyInOrder) {
  Options zero = GetOptions({});
  EXPECT_EQ(zero.ttl, base::Duration(0));
  EXPECT_EQ(zero.service_type, ServiceType::kUnknown);
  EXPECT_FALSE(zero.available_service);
  EXPECT_FALSE(zero.only_one);
  EXPECT_FALSE(zero.load_data);
  EXPECT_EQ(zero.prefix_state_ch, nullptr);

  auto states = std::make_shared<base::Channel<PrefixCacheState>>(3);
  // Options apply from left to right and the later one wins: the TTL goes from 10s to 5s and the
  // type from kTessit to kOrvane, while the flags set in between stay.
  Options options = GetOptions({WithTTL(10s), WithServiceType(ServiceType::kTessit), WithTTL(5s),
                                WithAvailableService(), WithOnlyOne(), WithLoadData(states),
                                WithServiceType(ServiceType::kOrvane)});
  EXPECT_EQ(options.ttl, base::Duration(5s));
  EXPECT_EQ(options.service_type, ServiceType::kOrvane);
  EXPECT_TRUE(options.available_service);
  EXPECT_TRUE(options.only_one);
  EXPECT_TRUE(options.load_data);
  EXPECT_EQ(options.prefix_state_ch, states);
}

TEST(EventTest, String) {
  EXPECT_EQ((Event{"/a/b", "xyz", false}).String(), "prefix[/a/b] deleted[false] data[xyz]");
  EXPECT_EQ((Event{"/a/c", "", true}).String(), "prefix[/a/c] deleted[true] data[]");
}

TEST(ErrorsTest, CombinedErrorMatchesBothAndJoinsTheTexts) {
  EXPECT_EQ(ErrDataNotFound.text(), "data not found");
  EXPECT_EQ(ErrStorageOffline.text(), "storage is offline");
  EXPECT_EQ(ErrDataNotFoundOffline.text(), "data not found\nstorage is offline");
  // Wrapping adds text in front but keeps both causes reachable, so a caller can test for either
  // of them at any depth.
  base::Error wrapped =
      base::Error::Wrap("get clients identificator error", ErrDataNotFoundOffline);
  EXPECT_TRUE(base::Is(wrapped, ErrDataNotFound));
  EXPECT_TRUE(base::Is(wrapped, ErrStorageOffline));
  EXPECT_FALSE(base::Is(ErrDataNotFound, ErrStorageOffline));
  // Errors match by identity, not by text: a new error with the same words is a different one.
  EXPECT_FALSE(base::Is(base::Error::New("data not found"), ErrDataNotFound));
}

Service Record(std::string id, ServiceType type, bool available) {
  Service service;
  service.id = std::move(id);
  service.type = type;
  service.available = available;
  return service;
}

// Keeps the order of the records, so comparing the ids also checks that filtering did not reorder
// them.
std::vector<std::string> Ids(const std::vector<Service>& services) {
  std::vector<std::string> ids;
  for (const Service& s : services) ids.push_back(s.id);
  return ids;
}

TEST(FilterServicesTest, FiltersByAvailabilityAndTypeKeepingOrder) {
  const std::vector<Service> all = {
      Record("a", ServiceType::kTessit, true), Record("b", ServiceType::kOrvane, true),
      Record("c", ServiceType::kTessit, false), Record("d", ServiceType::kTessit, true)};
  struct Case {
    std::vector<Option> options;
    std::vector<std::string> ids;
  };
  // A type of -1 narrows nothing, just as giving no type does. When nothing fits, the answer is an
  // empty list and not an error, even with WithOnlyOne.
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c", "d"}},
      {{WithAvailableService()}, {"a", "b", "d"}},
      {{WithServiceType(ServiceType::kTessit)}, {"a", "c", "d"}},
      {{WithServiceType(ServiceType{-1})}, {"a", "b", "c", "d"}},
      {{WithAvailableService(), WithServiceType(ServiceType::kTessit)}, {"a", "d"}},
      {{WithOnlyOne(), WithServiceType(ServiceType::kOrvane)}, {"b"}},
      {{WithOnlyOne(), WithServiceType(ServiceType::kHestor)}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(FilterServices(all, GetOptions(c.options))), c.ids);
  }
  std::vector<Service> one =
      FilterServices(all, GetOptions({WithAvailableService(), WithOnlyOne()}));
  // Three records qualify: a, b and d. Which one is picked is left open, so the check only rules
  // out the unavailable c.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].id, "c");
}

// A store over a map, enough to exercise what the contract builds on Get, Set and GetServices.
class MapStore : public Storager {
 public:
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> data;
  std::vector<Service> services;
  // Empty means success. Once set, it makes GetServices fail before it looks at the records.
  base::Error services_error;

  base::Error RegisterService(const base::Context&, const Service&,
                              const std::vector<Option>&) override {
    return {};
  }
  base::Error DeregisterService(const base::Context&, std::string_view) override { return {}; }
  // Finds nothing even when `services` has records. Lookups in these tests go through GetServices.
  base::Result<Service> GetService(const base::Context&, std::string_view) override {
    return base::Fail(ErrDataNotFound);
  }
  base::Result<std::vector<Service>> GetServices(const base::Context&,
                                                 const std::vector<Option>& options) override {
    if (services_error) return base::Fail(services_error);
    return FilterServices(services, GetOptions(options));
  }
  base::Error Ping(const base::Context&) override { return {}; }
  bool IsOnline() override { return true; }
  base::Error Close(const base::Context&) override { return {}; }
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    auto it = data.find(key);
    if (it == data.end()) return base::Fail(ErrDataNotFound);
    return it->second;
  }
  base::Error Set(const base::Context&, std::string_view key, std::string_view value,
                  const std::vector<Option>&) override {
    data[std::string(key)] = std::string(value);
    return {};
  }
  // Deleting a missing key counts as success.
  base::Error Del(const base::Context&, std::string_view key) override {
    data.erase(std::string(key));
    return {};
  }
  // Empty whatever `data` holds, so a test that needs a listing cannot use this store.
  base::Result<std::vector<std::string>> Keys(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error LockPrefix(const base::Context&, std::string_view) override { return {}; }
  base::Error UnLockPrefix(const base::Context&, std::string_view) override { return {}; }
  base::Result<std::shared_ptr<base::Channel<Event>>> RegisterWatcher(
      const base::Context&, std::string_view, const std::vector<Option>&) override {
    // Nothing sends to this channel, so a receiver would get no events.
    return std::make_shared<base::Channel<Event>>(kEventQueueCapacity);
  }
  base::Result<std::shared_ptr<Cacher>> Cache(const base::Context&, const storage::Cache&,
                                              const std::vector<std::string>&) override {
    return base::Fail(base::Error::New("no cache"));
  }
};

TEST(StoragerTest, VersionTrimsWhiteSpaceAndPassesGetErrors) {
  MapStore store;
  base::Context ctx;
  base::Result<std::string> missing = store.Version(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrDataNotFound);
  // Version reads this key. The value " 5\n" has a blank on one side and a newline on the other,
  // and both must go.
  store.data["/store/version"] = " 5\n";
  EXPECT_EQ(store.Version(ctx).value_or("?"), "5");
}

TEST(StoragerTest, GetActiveServiceTakesOneAvailableOfTheType) {
  MapStore store;
  base::Context ctx;
  // One record qualifies for kTessit: "off" has the type but is not available, and "stand" is
  // available but has another type.
  store.services = {Record("off", ServiceType::kTessit, false),
                    Record("stand", ServiceType::kOrvane, true),
                    Record("billing", ServiceType::kTessit, true)};
  base::Result<Service> billing = store.GetActiveService(ctx, ServiceType::kTessit);
  ASSERT_TRUE(billing);
  EXPECT_EQ(billing->id, "billing");

  // An empty match becomes ErrDataNotFound here, although GetServices itself reports success with
  // an empty list.
  base::Result<Service> none = store.GetActiveService(ctx, ServiceType::kHestor);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrDataNotFound);

  // A store failure passes through unchanged, so a caller can tell an offline store from a missing
  // service.
  store.services_error = ErrStorageOffline;
  base::Result<Service> failed = store.GetActiveService(ctx, ServiceType::kTessit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrStorageOffline);
}

TEST(StoragerTest, EncodedValuesGoThroughTheRecordsJsonForm) {
  MapStore store;
  base::Context ctx;
  Service service = Record("s1", ServiceType::kTolldesk, true);
  // The value is stored as the record's own JSON text, with the omission rules of ToJson: the
  // empty name and the zero device do not appear.
  ASSERT_FALSE(store.SetEncoded(ctx, "/services/runtime/s1", service, {}));
  EXPECT_EQ(store.data["/services/runtime/s1"],
            R"({"id":"s1","type":2,"start":"0001-01-01T00:00:00Z","available":true})");
  Service read;
  ASSERT_FALSE(store.GetEncoded(ctx, "/services/runtime/s1", read));
  EXPECT_EQ(read, service);

  Service broken = service;
  // "{" is not complete JSON, so encoding fails. The failure must come before Set, or a damaged
  // value would replace a good one.
  broken.config = "{";
  EXPECT_TRUE(store.SetEncoded(ctx, "/services/runtime/s2", broken, {}));
  EXPECT_FALSE(store.data.contains("/services/runtime/s2"));

  EXPECT_EQ(store.GetEncoded(ctx, "/missing", read), ErrDataNotFound);
  // Valid JSON with a number where the id needs a string. The error names the field and both
  // types, which helps to find the bad record.
  store.data["/bad"] = R"({"id":7})";
  base::Error err = store.GetEncoded(ctx, "/bad", read);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number into field Service.id of type string");
}

}  // namespace
}  // namespace storage
