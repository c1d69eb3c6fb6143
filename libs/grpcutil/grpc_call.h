// Plain-text unary gRPC calls bound to a call context, and the texts of their failures.
//
// Thread-safety: the free functions may be called from any thread; a BoundClientContext
// belongs to the one call it was made for.
#pragma once

#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"

namespace grpcutil {

// A plain-text channel to `target` (no TLS, no credentials) that connects in the background.
// Channels to one target share their connections through gRPC's subchannel pool, so a channel
// per call stays cheap; the gRPC library is kept initialised for the life of the process, so
// dropping the last channel does not tear it down.
std::shared_ptr<grpc::Channel> Dial(const std::string& target);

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
