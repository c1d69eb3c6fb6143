/*
 * Serves unary methods on a loopback port through gRPC's generic callback API, so messages stay
 * serialized bytes until a handler parses them. The service looks up a call's path and creates one
 * Reactor per call, which reads a single request, passes it to the handler and finishes with a
 * reply or an error status. The path map does not change after construction, so server threads
 * read it without a lock.
 */
#include "fakes/fake_grpc_server.h"

#include <atomic>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace tolldesk::fakes {

namespace {

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// One call: reads the request, asks the handler and answers, or waits for the cancellation
// when told to hang. A client's cancellation can race with the answer, so exactly one of them
// finishes the call.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Finishing from the constructor is allowed: gRPC holds back operations started here until the
  // reactor is bound to its call.
  explicit Reactor(UnaryHandler* handler) : handler_(handler) {
    if (handler_ == nullptr) {
      FinishOnce(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: unknown method"));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "fake: no request"));
      return;
    }
    UnaryHandler::Answer answer = handler_->Handle(Flatten(request_));
    // The call stays open with no operation pending until OnCancel finishes it.
    if (answer.hang) return;
    if (!answer.status.ok()) {
      FinishOnce(answer.status);
      return;
    }
    // The flag is claimed before the write because StartWriteAndFinish also finishes the call,
    // which may happen only once. The reply is a member since its buffer must live until the write
    // completes.
    if (finished_.exchange(true)) return;
    grpc::Slice slice(answer.reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }
  // This is the last callback gRPC makes on a reactor, so the object allocated in CreateReactor
  // can free itself here.
  void OnDone() override { delete this; }

 private:
  void FinishOnce(const grpc::Status& status) {
    if (!finished_.exchange(true)) Finish(status);
  }

  UnaryHandler* const handler_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::atomic<bool> finished_{false};
};

}  // namespace

class FakeGrpcServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::map<std::string, UnaryHandler*> methods) : methods_(std::move(methods)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto it = methods_.find(ctx->method());
    return new Reactor(it == methods_.end() ? nullptr : it->second);
  }

 private:
  const std::map<std::string, UnaryHandler*> methods_;
};

std::unique_ptr<FakeGrpcServer> FakeGrpcServer::Start(
    std::map<std::string, UnaryHandler*> methods) {
  std::unique_ptr<FakeGrpcServer> server(new FakeGrpcServer());
  server->service_ = std::make_unique<Service>(std::move(methods));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(server->service_.get());
  server->server_ = builder.BuildAndStart();
  // BuildAndStart fills in the port, which stays 0 when the address could not be bound.
  if (server->server_ == nullptr || port == 0) return nullptr;
  server->address_ = "127.0.0.1:" + std::to_string(port);
  return server;
}

FakeGrpcServer::~FakeGrpcServer() { Stop(); }

void FakeGrpcServer::Stop() {
  if (server_ == nullptr) return;
  // A deadline of now cancels the hanging calls instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // Clearing the pointer makes a repeated Stop, such as the destructor's, return at once.
  server_.reset();
}

}  // namespace tolldesk::fakes
