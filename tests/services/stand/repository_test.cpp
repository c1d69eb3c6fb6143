// The stand client against a fake stand service over loopback gRPC.
#include "services/stand/repository/repository.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/time.h"
#include "fakes/fake_servicer.h"
#include "fakes/fake_stand_server.h"
#include "fakes/log_recorder.h"
#include "services/stand/usecase/usecase.h"
#include "storage/errors.h"
#include "support/async/run.h"

namespace tolldesk::stand::repository {
namespace {

using domain::session::Addition;
using domain::session::AdditionType;
using domain::session::Payment;
using domain::session::PaymentMethod;
using domain::session::PaymentType;
using fakes::FakeServicer;
using fakes::FakeStandServer;
using fakes::LogRecorder;

// Seconds since 1970 of 0001-01-01T00:00:00Z: what an unset time goes out as.
constexpr int64_t kYearOneSeconds = -62135596800;

// Builds an entry that discovery can pick for a stand call: the right kind and available. The
// failure tests spoil one property at a time, so that property alone explains the refusal.
storage::Service StandService(std::string id, std::string address) {
  storage::Service service;
  service.id = std::move(id);
  service.type = storage::ServiceType::kOrvane;
  service.advertise_grpc_address = std::move(address);
  service.available = true;
  return service;
}

// Each test gets its own server, discovery and log. The members are built in order of declaration:
// ctx_ is made from log_, and repository_ from discovery_ and blocking_, so those must stay above
// their users. Destruction runs the other way, so the fixture lets go of the repository before the
// pool, the log and the server.
class StandRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ = FakeStandServer::Start();
    ASSERT_NE(stand_, nullptr);
    // A base::Error is true when it holds a failure, so ASSERT_FALSE means that the call
    // succeeded. The same reading applies to the other calls here that return a bare error.
    ASSERT_FALSE(discovery_->RegisterService(ctx_, StandService("stand-1", stand_->address()), {}));
  }

  std::unique_ptr<FakeStandServer> stand_;
  std::shared_ptr<FakeServicer> discovery_ = std::make_shared<FakeServicer>();
  LogRecorder log_;
  base::Context ctx_ = log_.Attach(base::Context::Background());
  std::shared_ptr<base::BlockingPool> blocking_ =
      std::make_shared<base::BlockingPool>(base::Context::Background(), 2, "blocking-");
  std::shared_ptr<Repository> repository_ = New(discovery_, blocking_);
};

TEST_F(StandRepositoryTest, AddPaymentsSendsEveryFieldAndReturnsTheStopTimeInUtc) {
  Payment full;
  // Differs on purpose from the session argument of the call: the request must carry "session-1",
  // taken from the argument and not from the payment.
  full.session = "not-sent";
  full.type = PaymentType::kExternal;
  full.method = PaymentMethod::kTopupAccount;  // TOP_UP_ACCOUNT on the wire, same code
  full.full = true;
  full.uin = "uin-1";
  full.external_uin = "ext-1";
  full.card = "4000";
  full.rrn = "rrn-1";
  full.auth_code = "auth-1";
  // The largest unsigned 32-bit value; a signed conversion on the way would turn it into -1.
  full.amount = 4294967295u;
  // 08:15:30 at +03:00 is 05:15:30 UTC, which is second 1709615730, the value expected on the wire
  // below.
  full.date = base::Time::Date(2024, 3, 5, 8, 15, 30, 123456789, 3 * 3600);
  // date_receiving left unset.
  full.device = (int64_t{1} << 32) + 17;  // only the low 32 bits travel
  full.terminal = "term-1";
  full.terminal_session = "tsess-1";
  // Left at its defaults, to show what unset fields look like in the request.
  Payment bare;

  PaymentsResponse reply;
  reply.mutable_anticipated_stop_time()->set_seconds(1709626500);
  reply.mutable_anticipated_stop_time()->set_nanos(5);
  // The reply has to be in place before the call, since the server answers while RunAwait is
  // waiting.
  stand_->add_payments().ReplyWith(reply);

  base::Result<base::Time> stop =
      RunAwait(repository_->AddPayments(ctx_, "session-1", {full, bare}));
  ASSERT_TRUE(stop.has_value()) << stop.error().text();
  EXPECT_EQ(*stop, base::Time::Unix(1709626500, 5));
  // The moment alone does not prove the zone, so the offset is checked separately.
  EXPECT_EQ(stop->OffsetSeconds(), 0);

  ASSERT_EQ(stand_->add_payments().Calls(), 1u);
  const PaymentsRequest request = stand_->add_payments().Requests()[0];
  EXPECT_EQ(request.session(), "session-1");
  ASSERT_EQ(request.payments_size(), 2);
  const ::Payment& sent = request.payments(0);
  EXPECT_EQ(sent.type(), ::Payment_Type_EXTERNAL);
  EXPECT_EQ(sent.method(), ::Payment_Method_TOP_UP_ACCOUNT);
  EXPECT_TRUE(sent.full());
  EXPECT_EQ(sent.uin(), "uin-1");
  EXPECT_EQ(sent.external_uin(), "ext-1");
  EXPECT_EQ(sent.card(), "4000");
  EXPECT_EQ(sent.rrn(), "rrn-1");
  EXPECT_EQ(sent.auth_code(), "auth-1");
  EXPECT_EQ(sent.amount(), 4294967295u);
  // The same instant, its +03:00 offset lost.
  EXPECT_EQ(sent.date().seconds(), 1709615730);
  EXPECT_EQ(sent.date().nanos(), 123456789);
  // An unset time is sent as a message holding year one, not left out, so the receiver cannot use
  // the presence of the field to tell whether a time was set.
  ASSERT_TRUE(sent.has_date_receiving());
  EXPECT_EQ(sent.date_receiving().seconds(), kYearOneSeconds);
  EXPECT_EQ(sent.date_receiving().nanos(), 0);
  // 2^32 + 17 loses its upper half and arrives as 17, so two devices that differ only above bit 31
  // look the same to the service.
  EXPECT_EQ(sent.device(), 17);
  EXPECT_EQ(sent.terminal(), "term-1");
  EXPECT_EQ(sent.terminal_session_id(), "tsess-1");

  // A payment with nothing set still carries both times, as year one.
  const ::Payment& empty = request.payments(1);
  ASSERT_TRUE(empty.has_date());
  EXPECT_EQ(empty.date().seconds(), kYearOneSeconds);
  EXPECT_EQ(empty.date_receiving().seconds(), kYearOneSeconds);
}

// No reply is configured here, so the answer has no stop time. Protobuf reads an absent message as
// zero seconds and zero nanos, which becomes 1970. This differs from the outgoing direction, where
// an unset time becomes year one.
TEST_F(StandRepositoryTest, AddPaymentsWithoutStopTimeInTheReplyGivesTheUnixEpoch) {
  base::Result<base::Time> stop =
      RunAwait(repository_->AddPayments(ctx_, "session-1", {Payment{}}));
  ASSERT_TRUE(stop.has_value()) << stop.error().text();
  EXPECT_EQ(stop->FormatRFC3339(), "1970-01-01T00:00:00Z");

  const PaymentsRequest request = stand_->add_payments().Requests().at(0);
  EXPECT_EQ(request.payments_size(), 1);
}

TEST_F(StandRepositoryTest, AddAdditionsSendsEveryField) {
  Addition addition;
  addition.session = "not-sent";
  addition.uin = "uin-2";
  addition.type = AdditionType::kLostCard;
  addition.name = "lost";
  addition.description = "lost card fee";
  addition.terminal = "term-2";
  addition.terminal_session = "tsess-2";
  // 2^32 - 5 is 4294967291, or FFFFFFFB in hexadecimal; a signed 32-bit field reads those bits as
  // -5. The value shows both the cut to 32 bits and the change of sign.
  addition.amount = (int64_t{1} << 32) - 5;  // low 32 bits: -5
  addition.full = true;
  // expired_at left unset.
  addition.date = base::Time::Unix(1709615730, 42);
  addition.date_receiving = base::Time::Unix(1709615799);  // not part of the message
  addition.optional = true;
  addition.service_data = "{\"k\":1}";

  ASSERT_FALSE(RunAwait(repository_->AddAdditions(ctx_, "session-2", {addition})));

  ASSERT_EQ(stand_->add_additions().Calls(), 1u);
  const AdditionsRequest request = stand_->add_additions().Requests()[0];
  EXPECT_EQ(request.session(), "session-2");
  ASSERT_EQ(request.additions_size(), 1);
  const ::Addition& sent = request.additions(0);
  EXPECT_EQ(sent.type(), ::Addition_Type_LOST_CARD);
  EXPECT_EQ(sent.uin(), "uin-2");
  EXPECT_EQ(sent.name(), "lost");
  EXPECT_EQ(sent.description(), "lost card fee");
  EXPECT_EQ(sent.terminal(), "term-2");
  EXPECT_EQ(sent.terminal_session_id(), "tsess-2");
  EXPECT_EQ(sent.amount(), -5);
  EXPECT_TRUE(sent.full());
  EXPECT_EQ(sent.date().seconds(), 1709615730);
  EXPECT_EQ(sent.date().nanos(), 42);
  // As with payments, the unset time is present in the message and holds year one.
  ASSERT_TRUE(sent.has_expired_at());
  EXPECT_EQ(sent.expired_at().seconds(), kYearOneSeconds);
  EXPECT_TRUE(sent.optional());
  EXPECT_EQ(sent.service_data(), "{\"k\":1}");
  // Additions travel in a call of their own and must not cause a payments call.
  EXPECT_EQ(stand_->add_payments().Calls(), 0u);
}

// The use case is built on the same repository, so the server's counters show whether each method
// reached its own counterpart and was sent once.
TEST_F(StandRepositoryTest, UsecasePassesCallsToTheRepository) {
  std::shared_ptr<usecase::Usecase> stand = usecase::New(repository_);
  ASSERT_TRUE(RunAwait(stand->AddPayments(ctx_, "s", {Payment{}})).has_value());
  ASSERT_FALSE(RunAwait(stand->AddAdditions(ctx_, "s", {Addition{}})));
  EXPECT_EQ(stand_->add_payments().Calls(), 1u);
  EXPECT_EQ(stand_->add_additions().Calls(), 1u);
}

// The steps build on each other, since entries registered in one step remain for the next. The
// first stand service must go before anything else, or the later lookups would find it and
// succeed.
TEST_F(StandRepositoryTest, DiscoveryFailures) {
  // No stand service: the store's ErrDataNotFound stays reachable through the wrapping.
  ASSERT_FALSE(discovery_->DeregisterService(ctx_, "stand-1"));
  base::Result<base::Time> none = RunAwait(repository_->AddPayments(ctx_, "s", {Payment{}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "get active orvane error: data not found");
  EXPECT_TRUE(base::Is(none.error(), storage::ErrDataNotFound));

  // Only an unavailable one and one of another kind: still none.
  storage::Service unavailable = StandService("stand-2", stand_->address());
  // Both entries point at the running server, so if either were picked by mistake the call would
  // get through and the counters at the end would show it.
  unavailable.available = false;
  storage::Service billing = StandService("billing-1", stand_->address());
  billing.type = storage::ServiceType::kTessit;
  ASSERT_FALSE(discovery_->RegisterService(ctx_, unavailable, {}));
  ASSERT_FALSE(discovery_->RegisterService(ctx_, billing, {}));
  base::Error filtered = RunAwait(repository_->AddAdditions(ctx_, "s", {Addition{}}));
  EXPECT_TRUE(base::Is(filtered, storage::ErrDataNotFound)) << filtered.text();

  // A registered stand service without gRPC address.
  ASSERT_FALSE(discovery_->RegisterService(ctx_, StandService("stand-3", ""), {}));
  // stand-3 is now the only available entry of the right kind, so the pick is certain. The empty
  // address is refused after discovery but before a call is made, hence a message without the
  // discovery prefix.
  EXPECT_EQ(RunAwait(repository_->AddAdditions(ctx_, "s", {Addition{}})).text(),
            "invalid grpc address of discovered orvane");

  // The store offline.
  discovery_->FailWith(storage::ErrStorageOffline);
  // stand-3 is still registered, so this error comes from the failing store and not from an empty
  // result.
  base::Error offline = RunAwait(repository_->AddAdditions(ctx_, "s", {Addition{}}));
  EXPECT_EQ(offline.text(), "get active orvane error: storage is offline");
  EXPECT_TRUE(base::Is(offline, storage::ErrStorageOffline));

  // The server was up throughout, so zero calls proves that each failure above happened before
  // anything was sent.
  EXPECT_EQ(stand_->add_payments().Calls() + stand_->add_additions().Calls(), 0u);
}

TEST_F(StandRepositoryTest, PicksAmongAvailableStandServices) {
  // The second server has its own counters, which is how the test tells where each call went.
  std::unique_ptr<FakeStandServer> second = FakeStandServer::Start();
  ASSERT_NE(second, nullptr);
  ASSERT_FALSE(discovery_->RegisterService(ctx_, StandService("stand-2", second->address()), {}));

  constexpr int kCalls = 32;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(RunAwait(repository_->AddAdditions(ctx_, "s", {Addition{}})));
  }
  // Both are reached (each is missed by all 32 random picks with probability 2^-32).
  EXPECT_GT(stand_->add_additions().Calls(), 0u);
  EXPECT_GT(second->add_additions().Calls(), 0u);
  // The sum must be exactly 32: a lost call would lower it, and one sent twice would raise it.
  EXPECT_EQ(stand_->add_additions().Calls() + second->add_additions().Calls(), size_t{kCalls});

  // The filtering is left to discovery: the query itself asks for the kind, for availability and
  // for a single entry. Dropping one of these options would let a wrong service through.
  for (const storage::Options& query : discovery_->Queries()) {
    EXPECT_EQ(query.service_type, storage::ServiceType::kOrvane);
    EXPECT_TRUE(query.available_service);
    EXPECT_TRUE(query.only_one);
  }
}

TEST_F(StandRepositoryTest, ReturnsTheStatusOfAFailedCallAndLogsIt) {
  stand_->add_payments().FailWith(
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "session closed"));
  base::Result<base::Time> failed = RunAwait(repository_->AddPayments(ctx_, "s", {Payment{}}));
  ASSERT_FALSE(failed.has_value());
  // The text uses the code name "FailedPrecondition", not the gRPC constant's spelling, and the
  // log's error field below repeats it unchanged.
  EXPECT_EQ(failed.error().text(), "rpc error: code = FailedPrecondition desc = session closed");

  std::vector<LogRecorder::Record> lines = log_.Find("finished client unary call");
  // One call gives one line, whether it succeeds or fails.
  ASSERT_EQ(lines.size(), 1u);
  const LogRecorder::Record& line = lines[0];
  EXPECT_EQ(line.level, clog::Level::kDebug);
  EXPECT_EQ(line.Field("func"), "stand.repository.connect");
  EXPECT_EQ(line.Field("system"), "grpc");
  EXPECT_EQ(line.Field("span.kind"), "client");
  EXPECT_EQ(line.Field("grpc.service"), "ostrel.proto.stand.Service");
  EXPECT_EQ(line.Field("grpc.method"), "AddPayments");
  EXPECT_EQ(line.Field("grpc.code"), "FailedPrecondition");
  EXPECT_EQ(line.Field("error"), "rpc error: code = FailedPrecondition desc = session closed");
  ASSERT_TRUE(line.Has("grpc.time_ms"));
  // The duration is logged as a number, not as text. Its type is checked first because std::get
  // throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<double>(line.fields.at("grpc.time_ms")));
  EXPECT_GE(std::get<double>(line.fields.at("grpc.time_ms")), 0.0);

  // The trace line of the pick.
  std::vector<LogRecorder::Record> picks =
      log_.Find("select orvane \"stand-1\": " + stand_->address());
  // This count holds only before the next call, which picks again and may log another such line.
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].level, clog::Level::kTrace);

  // A successful call has no error field.
  ASSERT_FALSE(RunAwait(repository_->AddAdditions(ctx_, "s", {Addition{}})));
  lines = log_.Find("finished client unary call");
  // The recorder keeps earlier lines, so the failed call is still at index 0 and the new one is at
  // index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Field("grpc.method"), "AddAdditions");
  EXPECT_EQ(lines[1].Field("grpc.code"), "OK");
  EXPECT_FALSE(lines[1].Has("error"));
}

// The level depends on the status code alone: debug for success and for the codes listed with it,
// warning for the group from Unimplemented to DataLoss, info for the rest. A code moved to another
// level must be moved in this table too.
TEST_F(StandRepositoryTest, LogsEachStatusCodeAtItsLevel) {
  struct Case {
    grpc::StatusCode code;
    // The name as logged, which is not always the constant's spelling: CANCELLED becomes
    // "Canceled", with one l.
    const char* name;
    clog::Level level;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, "OK", clog::Level::kDebug},
      {grpc::StatusCode::CANCELLED, "Canceled", clog::Level::kDebug},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", clog::Level::kDebug},
      {grpc::StatusCode::NOT_FOUND, "NotFound", clog::Level::kDebug},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists", clog::Level::kDebug},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", clog::Level::kDebug},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition", clog::Level::kDebug},
      {grpc::StatusCode::ABORTED, "Aborted", clog::Level::kDebug},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange", clog::Level::kDebug},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented", clog::Level::kWarning},
      {grpc::StatusCode::INTERNAL, "Internal", clog::Level::kWarning},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable", clog::Level::kWarning},
      {grpc::StatusCode::DATA_LOSS, "DataLoss", clog::Level::kWarning},
      {grpc::StatusCode::UNKNOWN, "Unknown", clog::Level::kInfo},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded", clog::Level::kInfo},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied", clog::Level::kInfo},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated", clog::Level::kInfo},
  };
  for (const Case& c : cases) {
    // Success needs a reply rather than a failure status, so this row is set up differently; each
    // row replaces the behaviour left by the one before.
    if (c.code == grpc::StatusCode::OK) {
      stand_->add_additions().ReplyWith({});
    } else {
      stand_->add_additions().FailWith(grpc::Status(c.code, "told to"));
    }
    // The list of additions is empty, yet the call is still made: without it the failure rows
    // would return no error and there would be no new log line to check.
    const base::Error err = RunAwait(repository_->AddAdditions(ctx_, "s", {}));
    EXPECT_EQ(err.ok(), c.code == grpc::StatusCode::OK) << c.name;
    const std::vector<LogRecorder::Record> lines = log_.Find("finished client unary call");
    ASSERT_FALSE(lines.empty());
    // Lines from earlier rows are still recorded, so only the last one belongs to this row.
    EXPECT_EQ(lines.back().Field("grpc.code"), c.name);
    EXPECT_EQ(lines.back().level, c.level) << c.name;
  }
}

TEST_F(StandRepositoryTest, AServiceThatIsGoneFailsAsUnavailable) {
  // Only the server stops; its discovery entry stays. The pick therefore succeeds and the failure
  // comes from the connection, which is why the text is an rpc error and not a discovery error.
  stand_->Stop();
  base::Result<base::Time> result = RunAwait(repository_->AddPayments(ctx_, "s", {Payment{}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("rpc error: code = Unavailable desc = "))
      << result.error().text();
  const std::vector<LogRecorder::Record> lines = log_.Find("finished client unary call");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, clog::Level::kWarning);
}

TEST_F(StandRepositoryTest, CancellingTheContextEndsACallThatIsNeverAnswered) {
  stand_->add_payments().Hang();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // RunAwait blocks until the call ends, so it runs on a thread of its own while the test cancels
  // from here. The capture ctx = ctx gives the lambda its own copy of the context.
  std::future<base::Result<base::Time>> call = std::async(std::launch::async, [&, ctx = ctx] {
    return RunAwait(repository_->AddPayments(ctx, "s", {Payment{}}));
  });
  // Waiting until the server has the call makes sure that a call in flight is cancelled. Without
  // it the cancel could come first and test the same case as an already cancelled context.
  ASSERT_TRUE(stand_->add_payments().WaitForCalls(1, std::chrono::seconds(10)));
  cancel();
  // A future from std::async waits for its thread when destroyed, so leaving the test with the
  // call still open would block for good.
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    stand_->Stop();  // ends the call, so that the test fails instead of hanging
    FAIL() << "the call outlived its context";
  }
  base::Result<base::Time> result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("rpc error: code = Canceled"))
      << result.error().text();
}

TEST_F(StandRepositoryTest, TheContextDeadlineBoundsTheCall) {
  stand_->add_additions().Hang();
  // The 200 ms deadline is far below the 10 s wait, so a slow machine does not look like a missed
  // deadline. The service never answers, which leaves the deadline as the only expected end.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  std::future<base::Error> call = std::async(std::launch::async, [&, ctx = ctx] {
    return RunAwait(repository_->AddAdditions(ctx, "s", {Addition{}}));
  });
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    stand_->Stop();  // ends the call, so that the test fails instead of hanging
    FAIL() << "the call outlived its deadline";
  }
  // Called only once the call has finished, so it cannot turn the expected DeadlineExceeded into
  // Canceled.
  cancel();
  base::Error err = call.get();
  EXPECT_TRUE(err.text().starts_with("rpc error: code = DeadlineExceeded")) << err.text();
  // The call did reach the service, and it was not sent again after the deadline passed.
  EXPECT_EQ(stand_->add_additions().Calls(), 1u);
}

TEST_F(StandRepositoryTest, AnAlreadyCancelledContextDoesNotReachTheService) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  base::Error err = RunAwait(repository_->AddAdditions(ctx, "s", {Addition{}}));
  EXPECT_TRUE(err.text().starts_with("rpc error: code = Canceled")) << err.text();
  // The error has the same code as for a call cancelled in flight; only the zero count shows that
  // nothing was sent.
  EXPECT_EQ(stand_->add_additions().Calls(), 0u);
}

}  // namespace
}  // namespace tolldesk::stand::repository
