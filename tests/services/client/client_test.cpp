/*
 * Checks the lookup of a client by an identificator, which takes two reads: a key built from the
 * type and value holds a client id as text, and the key for that id holds the client as JSON. The
 * tests run the repository, mostly through the usecase, over a fake cache whose record of
 * requested keys shows which reads took place. Failures of the three stages, reading the
 * identificator, parsing the id and reading the record, are told apart by their error prefix, and
 * base::Is shows which storage errors stay reachable through the wrapping.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/client/client.h"
#include "services/client/fake_cacher.h"
#include "services/client/repository/repository.h"
#include "services/client/usecase/usecase.h"
#include "storage/errors.h"

namespace tolldesk::client {
namespace {

using domain::client::Client;
using domain::client::Identificator;
using domain::client::IdentificatorType;

// Starts with the record of client 42 in the cache but no identificator that leads to it, so a
// test that expects to find the client puts the first key itself.
class ClientLookupTest : public ::testing::Test {
 protected:
  ClientLookupTest()
      : cache_(std::make_shared<testing::FakeCacher>()),
        repository_(std::make_shared<repository::Repository>(cache_)),
        usecase_(repository_) {
    cache_->Put("/store/clients/list/42", R"({"id":42,"type":1,"card":"0042","blocked":true})");
  }

  base::Result<Client> Get(std::string id, IdentificatorType type, bool inactive = false) {
    return usecase_.Get(base::Context::Background(), Identificator{std::move(id), type, inactive});
  }

  // The order matters: members are initialised as declared, and the repository needs the cache,
  // the usecase the repository.
  std::shared_ptr<testing::FakeCacher> cache_;
  std::shared_ptr<repository::Repository> repository_;
  usecase::Usecase usecase_;
};

TEST_F(ClientLookupTest, EachIdentificatorTypeReadsItsOwnKey) {
  struct Case {
    IdentificatorType type;
    std::string key;
  };
  // The value is the same in each row, so only the type can account for the different key.
  const Case cases[] = {
      {IdentificatorType::kCardTicketID, "/store/clients/card/0042"},
      {IdentificatorType::kCardUID, "/store/clients/carduid/0042"},
      {IdentificatorType::kCarNumber, "/store/clients/car/0042"},
      {IdentificatorType::kTransponder, "/store/clients/transponder/0042"},
      {IdentificatorType::kCode, "/store/clients/code/0042"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A cache of its own for each case means Requested() holds just this lookup's two reads, in
    // order.
    auto cache = std::make_shared<testing::FakeCacher>();
    cache->Put(c.key, "42");
    cache->Put("/store/clients/list/42", R"({"id":42,"card":"0042"})");
    repository::Repository repo(cache);
    base::Result<Client> client =
        repo.Get(base::Context::Background(), Identificator{"0042", c.type, false});
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->id.value, 42u);
    EXPECT_EQ(client->card, "0042");
    EXPECT_EQ(cache->Requested(), (std::vector<std::string>{c.key, "/store/clients/list/42"}));
  }
}

TEST_F(ClientLookupTest, CarNumberWithLeadingZerosInValueFindsClient) {
  // The stored text is parsed as a decimal number and written out again, so "0042" leads to
  // list/42 and not to list/0042.
  cache_->Put("/store/clients/car/A777AA77", "0042");
  base::Result<Client> client = Get("A777AA77", IdentificatorType::kCarNumber);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->id.value, 42u);
  // The record put by the fixture has "type":1, which must read as this value.
  EXPECT_EQ(client->type, domain::client::ClientType::kAbonement);
  // A blocked client is not judged by the lookup.
  EXPECT_TRUE(client->blocked);
  EXPECT_EQ(cache_->Requested().back(), "/store/clients/list/42");
}

TEST_F(ClientLookupTest, InactiveIdentificatorStillFindsItsClient) {
  cache_->Put("/store/clients/carduid/ABC", "42");
  // The flag changes nothing in the outcome: the same two keys lead to the client as for an active
  // identificator.
  base::Result<Client> client = Get("ABC", IdentificatorType::kCardUID, /*inactive=*/true);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->id.value, 42u);
}

TEST_F(ClientLookupTest, MissingIdentificatorKeepsNotFoundReachable) {
  base::Result<Client> online = Get("777", IdentificatorType::kCardTicketID);
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().text(), "get clients identificator error: data not found");
  EXPECT_TRUE(base::Is(online.error(), storage::ErrDataNotFound));
  EXPECT_FALSE(base::Is(online.error(), storage::ErrStorageOffline));

  // Offline, the fake answers an absent key with its combined error, which must match both
  // sentinels after wrapping. A caller can thus tell "surely absent" from "absent as far as we
  // know".
  cache_->SetOnline(false);
  base::Result<Client> offline = Get("777", IdentificatorType::kCardTicketID);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(base::Is(offline.error(), storage::ErrDataNotFound));
  EXPECT_TRUE(base::Is(offline.error(), storage::ErrStorageOffline));
}

TEST_F(ClientLookupTest, UnlistedTypeFailsWithThePrefixError) {
  // No prefix belongs to this type, yet the cache is still asked once, and its prefix error is
  // what the caller gets. The single request shows that the lookup ends there, without a read of a
  // client record.
  base::Result<Client> client = Get("A777AA77", static_cast<IdentificatorType>(7));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "get clients identificator error: prefix \"\" not found");
  EXPECT_FALSE(base::Is(client.error(), storage::ErrDataNotFound));
  EXPECT_EQ(cache_->Requested(), std::vector<std::string>{""});
}

TEST_F(ClientLookupTest, IdentificatorValueThatIsNoClientIDFails) {
  struct Case {
    std::string value;
    std::string text;
  };
  // The value must be bare decimal digits: quotes and a trailing newline are not stripped but
  // rejected. 18446744073709551616 is 2^64, one more than an unsigned 64-bit id can hold, so it
  // fails on range and not on syntax.
  const Case cases[] = {
      {"", "client ID format error: invalid client id"},
      {"\"42\"",
       "client ID format error: strconv.ParseUint: parsing \"\\\"42\\\"\": invalid syntax"},
      {"42\n", "client ID format error: strconv.ParseUint: parsing \"42\\n\": invalid syntax"},
      {"18446744073709551616",
       "client ID format error: strconv.ParseUint: parsing \"18446744073709551616\": value out of "
       "range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Put replaces the value under the same key, so the cases can share the fixture's cache.
    cache_->Put("/store/clients/card/1", c.value);
    base::Result<Client> client = Get("1", IdentificatorType::kCardTicketID);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.text);
    // A malformed id must not pass for an unknown client, which callers recognise by this
    // sentinel.
    EXPECT_FALSE(base::Is(client.error(), storage::ErrDataNotFound));
  }
}

TEST_F(ClientLookupTest, MissingOrBrokenClientRecord) {
  // The identificator resolves to id 5, but no record exists for it yet, so the second read is the
  // one that fails.
  cache_->Put("/store/clients/card/5", "5");
  base::Result<Client> missing = Get("5", IdentificatorType::kCardTicketID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "get client from cache error: data not found");
  EXPECT_TRUE(base::Is(missing.error(), storage::ErrDataNotFound));

  // The id is a string where a number is expected, so decoding fails. Only the start of the
  // message is compared, which leaves the decoder's own wording free to change.
  cache_->Put("/store/clients/list/5", R"({"id":"five"})");
  base::Result<Client> broken = Get("5", IdentificatorType::kCardTicketID);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("get client from cache error: json: "))
      << broken.error().text();
  EXPECT_FALSE(base::Is(broken.error(), storage::ErrDataNotFound));
}

}  // namespace
}  // namespace tolldesk::client
