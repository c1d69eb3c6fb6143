/*
 * Checks that a client's session is found in two cache reads: the client number leads to a session
 * identifier, and that identifier leads to a JSON record. Each test seeds the fake cache, calls
 * Get and looks at the session, the error or the keys requested. The fixture and the use case
 * share one cache, so a key put or an offline switch made between two calls shows in the next one.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/session/session.h"
#include "services/client/fake_cacher.h"
#include "services/session/repository/repository.h"
#include "services/session/usecase/usecase.h"
#include "storage/errors.h"

namespace tolldesk::session {
namespace {

using domain::client::ClientID;
using domain::session::Session;

class SessionLookupTest : public ::testing::Test {
 protected:
  SessionLookupTest()
      : cache_(std::make_shared<testing::FakeCacher>()),
        usecase_(std::make_shared<repository::Repository>(cache_)) {}

  base::Result<Session> Get(uint64_t client) {
    return usecase_.GetByClient(base::Context::Background(), ClientID{client});
  }

  std::shared_ptr<testing::FakeCacher> cache_;
  usecase::Usecase usecase_;
};

TEST_F(SessionLookupTest, FindsTheClientsCurrentSession) {
  cache_->Put("/store/clients/session/42", "S-1");
  cache_->Put("/store/sessions/S-1",
              R"({"id":"S-1","status":1,"client":42,"payments":[{"uin":"P1","amount":100}]})");
  base::Result<Session> session = Get(42);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->id, "S-1");
  EXPECT_EQ(session->status, domain::session::Status::kActive);
  ASSERT_EQ(session->payments.size(), 1u);
  EXPECT_EQ(session->payments[0].amount, 100u);
  // The second key is built from the value of the first, so the reads cannot be swapped or run
  // side by side.
  EXPECT_EQ(cache_->Requested(),
            (std::vector<std::string>{"/store/clients/session/42", "/store/sessions/S-1"}));
}

TEST_F(SessionLookupTest, SessionIdentifierIsUsedByteForByte) {
  cache_->Put("/store/clients/session/7", "S-7\n");
  base::Result<Session> session = Get(7);
  ASSERT_FALSE(session);
  // With the newline kept, the second key has no record yet and the lookup fails; trimming would
  // have asked for S-7.
  EXPECT_EQ(cache_->Requested().back(), "/store/sessions/S-7\n");

  cache_->Put("/store/sessions/S-7\n", R"({"id":"S-7"})");
  session = Get(7);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->id, "S-7");
}

TEST_F(SessionLookupTest, ErrorsComeBackUnwrapped) {
  // No session key for the client: the cache's own error.
  base::Result<Session> no_key = Get(1);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), storage::ErrDataNotFound);

  // Session key pointing at a missing record.
  cache_->Put("/store/clients/session/1", "gone");
  base::Result<Session> missing = Get(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), storage::ErrDataNotFound);

  // A record that does not decode: the decoder's error as is.
  cache_->Put("/store/sessions/gone", R"({"id":"gone","status":"ACTIVE"})");
  base::Result<Session> broken = Get(1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("json: ")) << broken.error().text();

  cache_->SetOnline(false);
  base::Result<Session> offline = Get(2);
  ASSERT_FALSE(offline);
  // The offline error matches both sentinels, so a caller that must tell the two cases apart has
  // to test for offline first.
  EXPECT_TRUE(base::Is(offline.error(), storage::ErrDataNotFound));
  EXPECT_TRUE(base::Is(offline.error(), storage::ErrStorageOffline));
}

TEST_F(SessionLookupTest, OfflineModeFollowsTheCache) {
  EXPECT_FALSE(usecase_.IsOfflineMode());
  cache_->SetOnline(false);
  // The mode is read from the cache on each call, with no state of its own to reset.
  EXPECT_TRUE(usecase_.IsOfflineMode());
  cache_->SetOnline(true);
  EXPECT_FALSE(usecase_.IsOfflineMode());
}

}  // namespace
}  // namespace tolldesk::session
