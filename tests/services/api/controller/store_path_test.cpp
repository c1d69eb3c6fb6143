// The handlers over the real use case and lookups, with the store, the outbox and the billing
// service replaced by small in-memory fakes: what a partner sends is searched in the store the
// way the handlers hand it over.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "http/server.h"
#include "services/api/controller/controller.h"
#include "services/api/usecase/usecase.h"
#include "services/billing/usecase/usecase.h"
#include "services/client/fake_cacher.h"
#include "services/client/repository/repository.h"
#include "services/client/usecase/usecase.h"
#include "services/session/repository/repository.h"
#include "services/session/usecase/usecase.h"
#include "test_http.h"
#include "test_logger.h"

namespace tolldesk::api::controller {
namespace {

// Prices each session at a fixed 500 and counts the requests, so a test can prove from the count
// that a path never asked for a price.
class CountingBilling final : public domain::billing::Repository {
 public:
  base::Async<base::Result<int64_t>> GetCost(const base::Context&,
                                             const domain::session::Session&) override {
    // The body has no co_await, so the lock is taken and released without a suspension in between;
    // adding one here would hold the mutex across it.
    std::lock_guard lock(mu_);
    ++calls_;
    co_return 500;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;  // guarded by mu_
};

// Keeps what is published, in order of arrival. GetPayments reports nothing pending, so payments
// seen in an answer come from the stored session.
class RecordingOutbox final : public domain::publicator::Usecase {
 public:
  base::Result<std::vector<domain::session::Payment>> GetPayments(std::string_view) override {
    return std::vector<domain::session::Payment>{};
  }
  base::Async<base::Error> Publish(const base::Context&,
                                   const domain::publicator::Data& data) override {
    std::lock_guard lock(mu_);
    // Stored by value, because the caller's object need not outlive the call while the test reads
    // it later.
    published_.push_back(data);
    co_return base::Error{};
  }
  // Returns a copy made under the lock, so a test can index it freely after the request.
  std::vector<domain::publicator::Data> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<domain::publicator::Data> published_;  // guarded by mu_
};

class StorePathTest : public ::testing::Test {
 protected:
  // Client 42 owns card 123 and car A777AA77; its session S1 holds one payment of 100.
  void SetUp() override {
    // Lookups chain through these keys: card 123 or car A777AA77 gives client 42, session/42 gives
    // S1, and sessions/S1 gives the session itself. Changing an id in one entry breaks the chain.
    cache_->Put("/store/clients/card/123", "42");
    cache_->Put("/store/clients/car/A777AA77", "42");
    cache_->Put("/store/clients/list/42", R"({"id":42,"card":"123"})");
    cache_->Put("/store/clients/session/42", "S1");
    cache_->Put("/store/sessions/S1",
                R"({"id":"S1","client":42,"status":2,"start":"2024-03-01T10:15:00+03:00",)"
                R"("anticipated_stop_time":"2024-03-01T11:00:00+03:00",)"
                R"("payments":[{"uin":"P0","amount":100,"method":1}]})");

    // Both repositories read the same cache_, so the client found and the session it leads to come
    // from one set of entries.
    auto uc = usecase::New(usecase::Options{},
                           std::make_shared<session::usecase::Usecase>(
                               std::make_shared<session::repository::Repository>(cache_)),
                           outbox_, std::make_shared<billing::usecase::Usecase>(billing_),
                           std::make_shared<client::usecase::Usecase>(
                               std::make_shared<client::repository::Repository>(cache_)),
                           blocking_);
    http_ = std::make_unique<http::Server>(log_.Context());
    // Handlers are registered before the server starts. The id bank1 must match the PartnerId in
    // the request bodies below.
    New(log_.Context(), *http_, uc, Options{.partners = {Partner{.id = "bank1"}}});
    // Port 0 lets the system pick a free port, which Post reads back through port(). A failed
    // start is fatal, so the test body is skipped.
    ASSERT_TRUE(http_->Start(0).ok());
  }
  void TearDown() override { http_->Stop(); }

  // Declared first and so destroyed last, after the server and the fakes.
  std::shared_ptr<base::BlockingPool> blocking_ =
      std::make_shared<base::BlockingPool>(base::Context::Background(), 2, "blocking-");

  // Status and the parsed document of a POST with an XML body.
  std::pair<int, std::shared_ptr<pugi::xml_document>> Post(const std::string& path,
                                                           const std::string& body) {
    auto r =
        tolldesk::testing::Fetch(http_->port(), "POST", path, "Content-Type: text/xml\r\n", body);
    auto doc = std::make_shared<pugi::xml_document>();
    if (!r) {
      ADD_FAILURE() << "no answer";
      return {0, doc};
    }
    EXPECT_TRUE(doc->load_string(r->body.c_str())) << r->body;
    return {r->status, doc};
  }

  tolldesk::testing::CapturedLog log_{clog::Level::kInfo};
  std::shared_ptr<tolldesk::testing::FakeCacher> cache_ =
      std::make_shared<tolldesk::testing::FakeCacher>();
  std::shared_ptr<CountingBilling> billing_ = std::make_shared<CountingBilling>();
  std::shared_ptr<RecordingOutbox> outbox_ = std::make_shared<RecordingOutbox>();
  // Declared after log_ and the fakes, so it is destroyed before them.
  std::unique_ptr<http::Server> http_;
};

// The store key is card/123 without spaces, so " 123 " is found only if the padding is dropped
// before the lookup.
TEST_F(StorePathTest, ParkInfoPayForAPaddedCardReachesTheOutboxUnderTheSession) {
  auto [status, doc] =
      Post("/ParkInfoPay",
           R"(<Request Operation="ParkInfoPay" RecordVersion="2"><PartnerId>bank1</PartnerId>)"
           "<SessionId>s</SessionId><TermId>T</TermId><CardId> 123 </CardId>"
           "<Payments><Payment><Uin>P1</Uin><Amount>250</Amount></Payment></Payments>"
           "</Request>");
  EXPECT_EQ(status, 200);
  auto root = doc->document_element();
  EXPECT_EQ(root.attribute("ResultCode").as_string(), std::string("1"));
  // Not a full payment: the session's own anticipated stop time.
  EXPECT_EQ(root.child_value("AnticipatedStopTime"), std::string("2024-03-01T11:00:00+03:00"));
  auto published = outbox_->published();
  // Fatal, since the lines below index the first element.
  ASSERT_EQ(published.size(), 1u);
  // The id is the stored session's S1, not the "s" sent in the request.
  EXPECT_EQ(published[0].id, "S1");
  ASSERT_EQ(published[0].payments.size(), 1u);
  EXPECT_EQ(published[0].payments[0].uin, "P1");
  EXPECT_EQ(published[0].payments[0].terminal, "T");
}

// Only the car number is sent, so card 123 in the answer comes from the client record. The sum of
// 100 is stored payment P0, and the charge stays 0 although the fake would have quoted 500.
TEST_F(StorePathTest, ParkingCheckOfAnInactiveSessionAsksNoBilling) {
  auto [status, doc] =
      Post("/ParkingCheck",
           R"(<Request Operation="ParkingCheck" RecordVersion="2"><PartnerId>bank1</PartnerId>)"
           "<SessionId>s</SessionId><CarNo>A777AA77</CarNo></Request>");
  EXPECT_EQ(status, 200);
  auto root = doc->document_element();
  EXPECT_EQ(root.attribute("ResultCode").as_string(), std::string("1"));
  EXPECT_EQ(root.child_value("CardId"), std::string("123"));
  EXPECT_EQ(root.child_value("SessionId"), std::string("S1"));
  EXPECT_EQ(root.child_value("TotalCharge"), std::string("0"));
  EXPECT_EQ(root.child_value("AmountSum"), std::string("100"));
  EXPECT_EQ(root.child("Payments").child("Payment").child_value("Uin"), std::string("P0"));
  // Checks that the element is absent altogether, which an empty value would not show.
  EXPECT_FALSE(root.child("CanStop"));
  EXPECT_EQ(billing_->calls(), 0);
}

// The car alone would lead to client 42, so the refusal shows that an unknown card does not fall
// back to the car number.
TEST_F(StorePathTest, ParkingCheckForAnUnknownCardIsRefused) {
  auto [status, doc] =
      Post("/ParkingCheck",
           R"(<Request Operation="ParkingCheck" RecordVersion="2"><PartnerId>bank1</PartnerId>)"
           "<SessionId>s</SessionId><CardId>999</CardId><CarNo>A777AA77</CarNo></Request>");
  EXPECT_EQ(status, 400);
  auto root = doc->document_element();
  EXPECT_EQ(root.attribute("ResultCode").as_string(), std::string("0"));
  EXPECT_EQ(root.child_value("ErrorInfo"), std::string("client not found"));
}

}  // namespace
}  // namespace tolldesk::api::controller
