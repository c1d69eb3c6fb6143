#include "grpcutil/grpc_call.h"

#include <chrono>
#include <string_view>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <fmt/format.h>

#include "grpcutil/channel_target.h"

namespace grpcutil {

namespace {

// Held, never released: the library must outlive every channel, including those that other
// threads drop while the process ends.
void KeepGrpcInitialised() {
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

}  // namespace

std::string MethodPath(const google::protobuf::FileDescriptor* file, std::string_view service,
                       std::string_view method) {
  const google::protobuf::ServiceDescriptor* s = file->FindServiceByName(std::string(service));
  return "/" + s->full_name() + "/" + s->FindMethodByName(std::string(method))->name();
}

void KeepCallbackThreads() {
  // Kept for the life of the process and never freed: the channel must stay open, and gRPC may
  // touch the call's objects until it ends. The call asks nothing of anyone: its deadline has
  // passed when it starts, so it ends at once without connecting; what keeps the pool is the
  // channel having made it.
  struct Anchor {
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
  };
  static Anchor* const anchor = [] {
    auto* a = new Anchor{Dial("127.0.0.1:9"), {}, {}, {}};
    a->context.set_deadline(std::chrono::system_clock::now());
    // An empty message still needs a buffer: a ByteBuffer without one is no message to gRPC.
    grpc::Slice empty("");
    a->request = grpc::ByteBuffer(&empty, 1);
    grpc::internal::CallbackUnaryCall(
        a->channel.get(),
        grpc::internal::RpcMethod("/grpcutil.CallbackThreads/Keep",
                                  grpc::internal::RpcMethod::NORMAL_RPC, a->channel),
        &a->context, &a->request, &a->reply, [](const grpc::Status&) {});
    return a;
  }();
  (void)anchor;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target) {
  KeepGrpcInitialised();
  return grpc::CreateChannel(ChannelTarget(target), grpc::InsecureChannelCredentials());
}

BoundClientContext::BoundClientContext(const base::Context& ctx) {
  if (std::optional<base::Clock::time_point> deadline = ctx.Deadline()) {
    const base::Clock::duration left = *deadline - base::Clock::now();
    // A deadline at the end of time would overflow the system clock; it means none.
    if (left < std::chrono::hours(24 * 365 * 100)) {
      client_.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
  }
  // A passed deadline is left to gRPC's own timer, so the call ends as DeadlineExceeded, not
  // as Canceled.
  cancel_ = ctx.OnCancel([this, ctx] {
    if (!base::Is(ctx.Err(), base::ErrDeadlineExceeded)) client_.TryCancel();
  });
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return fmt::format("Code({})", static_cast<int>(code));
  }
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error::New(fmt::format("rpc error: code = {} desc = {}",
                                      CodeName(status.error_code()), status.error_message()));
}

}  // namespace grpcutil
