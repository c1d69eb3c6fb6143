/*
 * Delivers payments and additions to the stand service over gRPC. Both operations go the same way:
 * connect asks discovery for the active instance and dials it, the domain values are mapped into a
 * protobuf request, and Call awaits and logs one unary call. The instance is looked up anew for
 * each operation, so a change of the active one is picked up by the next. Discovery errors and
 * gRPC statuses come back with different texts, which lets a caller tell them apart.
 */
#include "services/stand/repository/repository.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

#include "base/strings.h"
#include "grpcutil/grpc_call.h"
#include "ostrel/stand.pb.h"
#include "ostrel/stand_messages.pb.h"

namespace tolldesk::stand::repository {

using grpcutil::BoundClientContext;
using grpcutil::CodeName;
using grpcutil::Dial;
using grpcutil::StatusError;

namespace {

using domain::session::Addition;
using domain::session::Payment;

// A method of the stand interface, named as the interface's descriptor names it, so that the
// paths called are the ones the .proto declares.
struct Method {
  std::string service;  // "ostrel.proto.stand.Service"
  std::string name;     // "AddPayments"
  std::string path;     // "/ostrel.proto.stand.Service/AddPayments"
};

// Response serves only to reach the file that declares the service. The name must be a method of
// that service: the lookup gives null for an unknown one and its result is used directly.
Method Describe(const std::string& name) {
  const google::protobuf::FileDescriptor* file =
      ostrel::proto::stand::Response::descriptor()->file();
  const google::protobuf::ServiceDescriptor* service = file->FindServiceByName("Service");
  return Method{service->full_name(), service->FindMethodByName(name)->name(),
                grpcutil::MethodPath(file, "Service", name)};
}

// Built on the first call, which the language makes thread-safe for a local static, and kept until
// the program ends, so the reference stays valid while a coroutine is suspended.
const Method& AddPaymentsMethod() {
  static const Method method = Describe("AddPayments");
  return method;
}

const Method& AddAdditionsMethod() {
  static const Method method = Describe("AddAdditions");
  return method;
}

// A time that is not set is the zero time, so it goes out as 0001-01-01T00:00:00Z.
void SetTimestamp(const base::Time& time, google::protobuf::Timestamp* out) {
  // Whole seconds since 1970 and the fraction apart: 1.5 s after the epoch goes out as seconds 1
  // and nanos 500000000.
  out->set_seconds(time.Unix());
  out->set_nanos(time.Nanosecond());
}

// The enums are cast by number, so the domain values must stay equal to those in the .proto;
// renumbering one side would change the meaning without an error. The payment's own session field
// is not sent, since the request names the session once.
void MapPayment(const Payment& from, ::Payment* to) {
  to->set_type(static_cast<::Payment_Type>(from.type));
  to->set_method(static_cast<::Payment_Method>(from.method));
  to->set_full(from.full);
  to->set_uin(from.uin);
  to->set_external_uin(from.external_uin);
  to->set_card(from.card);
  to->set_rrn(from.rrn);
  to->set_auth_code(from.auth_code);
  to->set_amount(from.amount);
  SetTimestamp(from.date, to->mutable_date());
  SetTimestamp(from.date_receiving, to->mutable_date_receiving());
  to->set_device(static_cast<int32_t>(from.device));
  to->set_terminal(from.terminal);
  to->set_terminal_session_id(from.terminal_session);
}

// The enum rule of MapPayment holds here too. Calling mutable_expired_at creates the field even
// for a time that is not set, so the receiver sees a date in year 1 rather than a missing field.
void MapAddition(const Addition& from, ::Addition* to) {
  to->set_type(static_cast<::Addition_Type>(from.type));
  to->set_uin(from.uin);
  to->set_name(from.name);
  to->set_description(from.description);
  to->set_terminal(from.terminal);
  to->set_terminal_session_id(from.terminal_session);
  to->set_amount(static_cast<int32_t>(from.amount));
  to->set_full(from.full);
  SetTimestamp(from.date, to->mutable_date());
  SetTimestamp(from.expired_at, to->mutable_expired_at());
  to->set_optional(from.optional);
  to->set_service_data(from.service_data);
}

// The level at which a finished call is logged: quiet for outcomes that are the caller's
// business, loud for a service that is missing or broken.
clog::Level LevelOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE: return clog::Level::kDebug;
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS: return clog::Level::kWarning;
    // Takes in UNKNOWN, DEADLINE_EXCEEDED, PERMISSION_DENIED and UNAUTHENTICATED, as well as codes
    // added later.
    default: return clog::Level::kInfo;
  }
}

// One unary call under `ctx`, awaited, logged when it has finished.
template <typename Request, typename Reply>
base::Async<grpc::Status> Call(const base::Context& ctx,
                               const std::shared_ptr<grpc::Channel>& channel,
                               const clog::LogEntry& log, const Method& method,
                               const Request& request, Reply* reply) {
  // gRPC needs the client context, and the reply, to outlive the call. The context lives in this
  // coroutine's frame; the request and reply belong to the caller, who must keep them until this
  // is awaited.
  BoundClientContext client(ctx);
  const auto started = std::chrono::steady_clock::now();
  auto call = grpcutil::AsyncUnaryCall(channel, method.path, client.get(), request, reply);
  const grpc::Status status = co_await std::move(call);
  // Measured in microseconds so that the logged milliseconds keep their fraction: 1500 becomes
  // 1.5.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();

  clog::LogEntry line = log.WithFields({
      {"system", std::string("grpc")},
      {"span.kind", std::string("client")},
      {"grpc.service", method.service},
      {"grpc.method", method.name},
      {"grpc.code", CodeName(status.error_code())},
      {"grpc.time_ms", static_cast<double>(micros) / 1000.0},
  });
  if (!status.ok()) line = line.WithField("error", StatusError(status).text());
  line.Log(LevelOf(status.error_code()), "finished client unary call");
  co_return status;
}

}  // namespace

Repository::Repository(std::shared_ptr<storage::Servicer> discovery,
                       std::shared_ptr<base::BlockingPool> blocking)
    : discovery_(std::move(discovery)), blocking_(std::move(blocking)) {}

base::Async<base::Result<Repository::Connection>> Repository::connect(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", std::string("stand.repository.connect"));

  // The lookup runs on the blocking pool so that the awaiting executor is not held up. The closure
  // owns its copies of the discovery pointer and the context because it runs on another thread.
  auto lookup = blocking_->Run([discovery = discovery_, ctx] {
    return discovery->GetActiveService(ctx, storage::ServiceType::kOrvane);
  });
  base::Result<storage::Service> service = co_await std::move(lookup);
  // The words in front keep this text from starting like a gRPC status, which is how the publisher
  // recognises a failure before the call.
  if (!service) co_return base::Fail(base::Error::Wrap("get active orvane error", service.error()));
  if (service->advertise_grpc_address.empty()) {
    co_return base::Fail(base::Error::New("invalid grpc address of discovered orvane"));
  }
  log.Tracef("select orvane {}: {}", base::Quote(service->id), service->advertise_grpc_address);

  // The log entry goes along with the channel, so Call's line carries the same fields as the
  // lookup.
  co_return Connection{Dial(service->advertise_grpc_address), std::move(log)};
}

// The session identifier and the payments are read only after connect has been awaited, so what
// they refer to must stay alive until the result is there.
base::Async<base::Result<base::Time>> Repository::AddPayments(
    const base::Context& ctx, std::string_view session_id, const std::vector<Payment>& payments) {
  auto connecting = connect(ctx);
  base::Result<Connection> connection = co_await std::move(connecting);
  if (!connection) co_return base::Fail(connection.error());

  ::PaymentsRequest request;
  request.set_session(std::string(session_id));
  for (const Payment& payment : payments) MapPayment(payment, request.add_payments());

  ::PaymentsResponse reply;
  auto call = Call(ctx, connection->channel, connection->log, AddPaymentsMethod(), request, &reply);
  const grpc::Status status = co_await std::move(call);
  // Passed on without added words, because StandFailure in the publisher reads the code from the
  // start of the text.
  if (!status.ok()) co_return base::Fail(StatusError(status));

  // A reply without the field reads as the zero Timestamp, which is 1970-01-01T00:00:00Z.
  co_return base::Time::Unix(reply.anticipated_stop_time().seconds(),
                             reply.anticipated_stop_time().nanos());
}

// Connects again, so additions may reach a different instance than the payments sent just before,
// if the active service changed in between.
base::Async<base::Error> Repository::AddAdditions(const base::Context& ctx,
                                                  std::string_view session_id,
                                                  const std::vector<Addition>& additions) {
  auto connecting = connect(ctx);
  base::Result<Connection> connection = co_await std::move(connecting);
  if (!connection) co_return connection.error();

  ::AdditionsRequest request;
  request.set_session(std::string(session_id));
  for (const Addition& addition : additions) MapAddition(addition, request.add_additions());

  // gRPC needs somewhere to put the reply, but its content is not read; the status alone decides
  // the result.
  ostrel::proto::stand::Response reply;
  auto call =
      Call(ctx, connection->channel, connection->log, AddAdditionsMethod(), request, &reply);
  const grpc::Status status = co_await std::move(call);
  if (!status.ok()) co_return StatusError(status);
  co_return base::Error{};
}

std::shared_ptr<Repository> New(std::shared_ptr<storage::Servicer> discovery,
                                std::shared_ptr<base::BlockingPool> blocking) {
  return std::make_shared<Repository>(std::move(discovery), std::move(blocking));
}

}  // namespace tolldesk::stand::repository
