/*
 * Pins the JSON text of a service record, the names of its enum values and the bounds of the
 * random index. ToJson gives a result that is true on success, while FromJson gives an error that
 * is true on failure, so ASSERT_FALSE around FromJson means that decoding worked. Encoded text is
 * compared byte for byte, which makes field order, escapes and omitted fields part of the
 * contract.
 */
#include "storage/sd.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace storage {
namespace {

// Empty strings, zero numbers, false and an empty config are left out, but the start is written
// even when it is the zero time.
TEST(ServiceJsonTest, OnlyIdAndStartForAnEmptyRecord) {
  Service service;
  service.id = "x";
  base::Result<std::string> json = ToJson(service);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, R"({"id":"x","start":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(service.String(), *json);
}

TEST(ServiceJsonTest, FullRecordInFieldOrderWithEscapesAndCompactConfig) {
  Service service;
  service.id = "gw-1";
  service.description = "a<b>&c";
  service.name = "tolldesk";
  service.type = ServiceType::kTolldesk;
  service.device = -3;
  service.config_url = "file:///etc/x.yaml";
  service.advertise_address = "10.0.0.1:8080";
  service.advertise_grpc_address = "10.0.0.1:9090";
  // The 120000000 nanoseconds print as .12 because trailing zeros are dropped, and 3 * 3600
  // seconds print as +03:00.
  service.start = base::Time::Date(2024, 5, 6, 7, 8, 9, 120000000, 3 * 3600);
  service.version = "1.9.12";
  service.commit = "abcdef12";
  service.state = ServiceState::kActive;
  service.config = "{ \"url\" : \"http://h/?a=1&b=<2>\",\n \"list\": [1, 2] }";
  service.available = true;
  base::Result<std::string> json = ToJson(service);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(
      *json,
      R"({"id":"gw-1","description":"a\u003cb\u003e\u0026c","name":"tolldesk","type":2,)"
      R"("device":-3,"config_url":"file:///etc/x.yaml","advertise_address":"10.0.0.1:8080",)"
      R"("advertise_grpc_address":"10.0.0.1:9090","start":"2024-05-06T07:08:09.12+03:00",)"
      R"("version":"1.9.12","commit":"abcdef12","state":2,)"
      R"("config":{"url":"http://h/?a=1\u0026b=\u003c2\u003e","list":[1,2]},"available":true})");
}

// The config must parse as JSON to be embedded. String() has no way to report the error and gives
// an empty text instead.
TEST(ServiceJsonTest, ConfigThatIsNotJsonFailsTheEncoding) {
  Service service;
  service.id = "x";
  service.config = "{not json";
  EXPECT_FALSE(ToJson(service));
  EXPECT_EQ(service.String(), "");
}

TEST(ServiceJsonTest, ReadsKeysRegardlessOfCaseAndKeepsConfigText) {
  Service service;
  // Unknown keys such as "extra" are skipped. The config keeps its inner blanks but loses those
  // around the value.
  ASSERT_FALSE(FromJson(R"({"ID":"s1","Type":3,"ADVERTISE_GRPC_ADDRESS":"h:1","extra":[1],
      "Start":"2024-01-02T03:04:05-05:30","CONFIG" : { "k" : [1, 2] } ,"Available":true})",
                        service));
  EXPECT_EQ(service.id, "s1");
  EXPECT_EQ(service.type, ServiceType::kTessit);
  EXPECT_EQ(service.advertise_grpc_address, "h:1");
  EXPECT_EQ(service.config, R"({ "k" : [1, 2] })");
  EXPECT_TRUE(service.available);
  // The sign covers hours and minutes alike: -05:30 is -(18000 + 1800) = -19800 seconds.
  EXPECT_EQ(service.start.OffsetSeconds(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(service.start.FormatRFC3339Nano(), "2024-01-02T03:04:05-05:30");
}

TEST(ServiceJsonTest, ConfigOfEveryJsonKindRoundTrips) {
  // The texts are already compact, since encoding would otherwise change them. "null" must come
  // back as that text and not as an empty config.
  for (std::string config : {R"({"a":1})", R"([1,"x"])", R"("text")", "12.5", "true", "null"}) {
    Service in;
    in.id = "s";
    in.config = config;
    base::Result<std::string> json = ToJson(in);
    ASSERT_TRUE(json) << config;
    Service out;
    ASSERT_FALSE(FromJson(*json, out)) << *json;
    EXPECT_EQ(out.config, config);
    EXPECT_EQ(out, in);
  }
}

TEST(ServiceJsonTest, MissingKeysLeaveFieldsEmptyAndWrongTypesFail) {
  Service service;
  ASSERT_FALSE(FromJson(R"({"id":"s"})", service));
  EXPECT_FALSE(service.available);
  EXPECT_TRUE(service.config.empty());
  EXPECT_TRUE(service.start.IsZero());

  // Each text breaks one rule: a quoted number or boolean, a number for a time or a string, a
  // fraction for an integer, and an array instead of an object.
  for (std::string_view bad : {R"({"type":"2"})", R"({"available":"true"})", R"({"start":0})",
                               R"({"device":1.5})", R"({"id":1})", "[]"}) {
    Service s;
    EXPECT_TRUE(FromJson(bad, s)) << bad;
  }
}

TEST(ServiceTypeTest, Names) {
  EXPECT_EQ(String(ServiceType::kUnknown), "UNKNOWN");
  EXPECT_EQ(String(ServiceType::kTolldesk), "tolldesk");
  EXPECT_EQ(String(ServiceType::kHestor), "hestor");
  // 12 still has a name, while 13 and -1 have none and print as plain numbers.
  EXPECT_EQ(String(ServiceType{12}), "crestel");
  EXPECT_EQ(String(ServiceType{13}), "13");
  EXPECT_EQ(String(ServiceType{-1}), "-1");
  EXPECT_EQ(String(ServiceState::kStopped), "STOPPED");
  EXPECT_EQ(String(ServiceState::kError), "ERROR");
  EXPECT_EQ(String(ServiceState{4}), "4");
}

TEST(RandomIndexTest, StaysInRangeAndReachesEveryIndex) {
  EXPECT_EQ(RandomIndex(1), 0);
  // Zero choices also give 0, so a caller must check for an empty list before using the index.
  EXPECT_EQ(RandomIndex(0), 0);
  std::set<int64_t> seen;
  // With even draws, the chance that 300 of them miss one of three indexes is below 1e-52, so this
  // does not fail by luck.
  for (int i = 0; i < 300; ++i) {
    int64_t n = RandomIndex(3);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 3);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace storage
