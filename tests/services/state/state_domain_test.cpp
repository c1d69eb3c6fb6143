// The state records' text and JSON forms and the repository's backlog; no server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "domain/state/state.h"
#include "services/state/repository/repository.h"
#include "test_logger.h"

namespace tolldesk::state {
namespace {

using domain::state::Summary;
using tolldesk::testing::CapturedLog;

// A code without a name is printed as its decimal number, negative ones too, so an unexpected code
// stays readable.
TEST(SummaryTest, NamesAndCodesOutsideTheTable) {
  EXPECT_EQ(domain::state::String(Summary::kUnknown), "UNKNOWN");
  EXPECT_EQ(domain::state::String(Summary::kOK), "OK");
  EXPECT_EQ(domain::state::String(Summary::kWarning), "WARNING");
  EXPECT_EQ(domain::state::String(Summary::kError), "ERROR");
  EXPECT_EQ(domain::state::String(static_cast<Summary>(4)), "4");
  EXPECT_EQ(domain::state::String(static_cast<Summary>(-1)), "-1");
  EXPECT_EQ(domain::state::Name(Summary::kOK), "Summary state");
}

TEST(StateTest, JsonFormKeepsOrderOffsetAndLeavesOutEmptyFields) {
  domain::state::State state;
  // A default record still writes date, cash and box; every other field is left out while it is
  // empty or zero.
  EXPECT_EQ(state.String(), R"({"date":"0001-01-01T00:00:00Z","cash":{"box":{}}})");
  EXPECT_EQ(state.Name(), "Summary state");

  // 120'000'000 nanoseconds print as .12 without trailing zeros, and the offset of 10800 seconds
  // prints as +03:00.
  state.date = base::Time::Date(2024, 3, 5, 10, 20, 30, 120'000'000, 3 * 3600);
  state.error = "jam <1>";
  state.summary = static_cast<Summary>(7);
  state.cash.full = -1;
  // The order is denomination, count, amount. The zero count is left out, while the negative
  // amount is kept: only zero counts as empty.
  state.cash.box = {100, 0, -5};
  // An empty roll is written as {} and not skipped, so the list keeps its length when it is read
  // back.
  state.cash.rolls = {{10, 3, 30}, {}};
  EXPECT_EQ(
      state.String(),
      R"({"date":"2024-03-05T10:20:30.12+03:00","error":"jam \u003c1\u003e","summary":7,)"
      R"("cash":{"full":-1,"box":{"denomination":100,"amount":-5},"rolls":[{"denomination":10,"count":3,"amount":30},{}]}})");

  // What the JSON reader takes back is the same record.
  domain::state::State back;
  ASSERT_TRUE(domain::state::FromJson(state.String(), back).ok());
  EXPECT_EQ(back, state);
  // The local offset survives the round trip; the date is not turned into UTC on the way.
  EXPECT_EQ(back.date.OffsetSeconds(), 3 * 3600);
}

TEST(StateTest, DateWithoutJsonFormFailsEncoding) {
  domain::state::State state;
  // Year 10000 is the first one past the allowed range.
  state.date = base::Time::Date(10000, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_FALSE(domain::state::Encode(state).has_value());
  // String() has no way to return an error, so it gives the error text in place of the JSON;
  // Encode() is the call that lets a caller tell the two apart.
  EXPECT_EQ(state.String(),
            "Encode to string error:Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(QueueMessageTest, JsonAndTextForms) {
  // The state member holds JSON text that is already encoded. It goes into the message as an
  // object, not as a quoted string.
  domain::state::Message message{"dev-9", storage::ServiceType::kHestor,
                                 R"({"date":"0001-01-01T00:00:00Z","cash":{"box":{}}})"};
  auto json = message.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"({"id":"dev-9","type":10,"state":{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}})");
  // The text form shows the id and the raw state but not the type.
  EXPECT_EQ(message.String(),
            R"(ServiceID[dev-9] State[{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}])");
  // Because the state is embedded as it stands, text that is not valid JSON must fail here, or the
  // whole message would be broken.
  message.state = "{broken";
  EXPECT_FALSE(message.MarshalJSON().has_value());
}

// The report's queue message written in one pass is the message that embeds its Encode.
TEST(QueueMessageTest, EncodeMessageWritesWhatMarshalJsonWrites) {
  domain::state::State full;
  full.date = base::Time::Date(2024, 3, 5, 10, 20, 30, 120'000'000, 3 * 3600);
  full.error = "jam <1> & \"x\"";
  full.summary = Summary::kWarning;
  full.cash.box = {100, 2, 200};
  full.cash.rolls = {{10, 3, 30}, {}};
  // Runs once with nothing set and once with most fields filled. The id and the error hold
  // characters that need escaping, so both ways must escape alike to give equal bytes.
  for (const domain::state::State& state : {domain::state::State{}, full}) {
    auto one_pass = domain::state::EncodeMessage("dev <9>", storage::ServiceType::kHestor, state);
    ASSERT_TRUE(one_pass.has_value());
    auto embedded = domain::state::Message{"dev <9>", storage::ServiceType::kHestor,
                                           *domain::state::Encode(state)}
                        .MarshalJSON();
    ASSERT_TRUE(embedded.has_value());
    EXPECT_EQ(*one_pass, *embedded);
  }
  full.date = base::Time::Date(10000, 1, 1, 0, 0, 0, 0, 0);
  auto failed = domain::state::EncodeMessage("dev-9", storage::ServiceType::kHestor, full);
  ASSERT_FALSE(failed.has_value());
  // The encoder's error arrives without a prefix here, unlike in String() above and in the
  // repository's Publish below.
  EXPECT_EQ(failed.error().text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

// A queue whose publications wait until the test lets them through.
class GatedQueue final : public queue::Queuer {
 public:
  base::Error Close() override { return {}; }
  base::Error Publish(const base::Context&, std::string_view topic,
                      const queue::Marshaler& value) override {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, so Open(), WaitFor() and published() can run meanwhile. There is no
    // time limit: the publishing thread stays here until Open() is called.
    cv_.wait(lock, [&] { return open_; });
    auto json = value.MarshalJSON();
    // A value that fails to encode is recorded as "?" and still counts as published.
    published_.push_back(std::string(topic) + " " + json.value_or("?"));
    // One condition variable serves both the gate and WaitFor(), so all waiters are woken and each
    // checks its own predicate.
    cv_.notify_all();
    return {};
  }
  base::Error Subscribe(const base::Context&, std::string_view, queue::SubCallback) override {
    return {};
  }

  // The gate does not close again; later publications pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once at least n publications are recorded, false after five seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return published_.size() >= n; });
  }
  // Returns a copy, so the caller can read it without the lock while publishing goes on.
  std::vector<std::string> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> published_;
};

TEST(RepositoryTest, FullBacklogDropsWithAnErrorLineCarryingTheGuid) {
  CapturedLog log(clog::Level::kInfo);
  auto queue = std::make_shared<GatedQueue>();
  {
    // The repository gets a context without the captured log, so the error line counted below must
    // come through the context given to Publish(). The inner scope destroys the repository before
    // the last look at the queue.
    repository::Repository repo(base::Context::Background(), queue,
                                {.publishers = 1, .backlog = 1});
    base::Context ctx = clog::WithGUID(log.Context());
    domain::state::State state;
    // The first is taken by the publisher (and waits at the gate), the second waits in the
    // backlog; the backlog is then full, so the first of the next ones is dropped.
    ASSERT_TRUE(repo.Publish(ctx, "a", state).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int sent = 1;
    // How many reports fit depends on whether the publisher has already taken "a" when "b1"
    // arrives, so the number is not fixed. Publish() returns ok even for a dropped report; the
    // drop shows only in the log. The loop stops at the first one, hence exactly one line.
    while (log.Count({"state publish queue error"}) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(repo.Publish(ctx, "b" + std::to_string(sent++), state).ok());
    }
    EXPECT_EQ(log.Count({R"("msg":"state publish queue error: state publication backlog is full")",
                         R"("level":"error")", R"("func":"state.repository.Publish")",
                         R"("guid":")" + clog::GUID(ctx) + R"(")"}),
              1u);
    queue->Open();
    // With a single publisher the report sent first is also published first, so the front entry
    // must be "a".
    ASSERT_TRUE(queue->WaitFor(1));
    EXPECT_EQ(
        queue->published().front(),
        R"(states {"id":"a","type":10,"state":{"date":"0001-01-01T00:00:00Z","cash":{"box":{}}}})");

    // A report without a JSON form is refused at once and never reaches the queue.
    state.date = base::Time::Date(10000, 1, 1, 0, 0, 0, 0, 0);
    // Unlike a drop, an encoding failure is returned to the caller.
    base::Error marshal = repo.Publish(ctx, "c", state);
    EXPECT_EQ(marshal.text(),
              "stand state marshal error: Time.MarshalJSON: year outside of range [0,9999]");
  }
  for (const auto& p : queue->published()) EXPECT_EQ(p.find(R"("id":"c")"), std::string::npos);
}

}  // namespace
}  // namespace tolldesk::state
