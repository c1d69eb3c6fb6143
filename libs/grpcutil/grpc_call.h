// Plain-text unary gRPC calls bound to a call context, and the texts of their failures.
//
// Thread-safety: the free functions may be called from any thread; a BoundClientContext
// belongs to the one call it was made for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"

namespace grpcutil {

// A plain-text channel to `target` (no TLS, no credentials) that connects in the background.
// Channels to one target share their connections through gRPC's subchannel pool, so a channel
// per call stays cheap; the gRPC library is kept initialised for the life of the process, so
// dropping the last channel does not tear it down.
// An address written as an IP literal and a port ("10.0.0.5:9090", "[::1]:9090") is dialled as
// such ("ipv4:..." / "ipv6:..."): it needs no name resolution, which gRPC would otherwise run on
// a resolver thread of its own for every new channel. Other targets are passed as they are.
std::shared_ptr<grpc::Channel> Dial(const std::string& target);

// The path "/<service's full name>/<method>" of a method of the service named `service` in the
// .proto file `file`, as that file declares them, so that the paths called are the declared
// ones.
std::string MethodPath(const google::protobuf::FileDescriptor* file, std::string_view service,
                       std::string_view method);

// gRPC serves the callback API (AsyncUnaryCall) from a pool of threads that lives while some
// channel that made such a call is open; the channel that closes last shuts the pool down and
// joins it. With a channel per call the pool would be started and joined over and over, and a
// channel closed on one of the pool's own threads makes the pool join itself and free its
// queue twice. This keeps one channel, which never closes, holding the pool for the life of
// the process. Idempotent and cheap after the first call.
void KeepCallbackThreads();

// One unary call of the method at `path` through gRPC's callback API, awaited: no thread waits
// for the answer, and the caller resumes on its own executor. `path` must outlive the call (the
// paths of MethodPath are kept for the life of the process); cancelling `context` ends the call.
// The arguments (the channel too) must stay valid until it completes; the caller's frame holds
// them, so that they go away on the caller's thread, never on one of gRPC's.
template <typename Request, typename Reply>
base::Async<grpc::Status> AsyncUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                         const std::string& path, grpc::ClientContext* context,
                                         const Request& request, Reply* reply) {
  KeepCallbackThreads();
  auto call = base::AwaitCallback<grpc::Status>([&](std::function<void(grpc::Status)> done) {
    grpc::internal::CallbackUnaryCall(
        channel.get(),
        grpc::internal::RpcMethod(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel),
        context, &request, reply,
        [done = std::move(done)](grpc::Status status) { done(std::move(status)); });
  });
  co_return co_await std::move(call);
}

// A grpc::ClientContext that follows a call context: it carries the context's deadline, and
// cancelling the context cancels the call (also when that happens before the call starts).
class BoundClientContext {
 public:
  explicit BoundClientContext(const base::Context& ctx);
  BoundClientContext(const BoundClientContext&) = delete;
  BoundClientContext& operator=(const BoundClientContext&) = delete;

  grpc::ClientContext* get() { return &client_; }

 private:
  grpc::ClientContext client_;
  // Declared after client_ so that it is destroyed first: the callback touches client_.
  base::CancelRegistration cancel_;
};

// The status code's name as the other services of the parking write it ("OK", "Canceled",
// "DeadlineExceeded", ...; "Code(<n>)" for an unknown code).
std::string CodeName(grpc::StatusCode code);

// A failed call as an error: "rpc error: code = <name> desc = <message>".
base::Error StatusError(const grpc::Status& status);

}  // namespace grpcutil
