// In-process gRPC servers for tests: a server on 127.0.0.1 at a port the system chose that
// serves fake unary methods by their paths, and the fake method itself, which records what it
// received and answers as the test tells it.
//
// Thread-safety: a FakeMethod may be told how to answer and asked what it received from any
// thread while the server's threads call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace tolldesk::fakes {

// One unary method as the server sees it: serialized request in, answer out.
class UnaryHandler {
 public:
  struct Answer {
    bool hang = false;    // never answer: the call ends when the client gives up
    grpc::Status status;  // the reply is sent only when this is OK
    std::string reply;    // serialized reply
  };

  virtual ~UnaryHandler() = default;
  virtual Answer Handle(const std::string& request) = 0;
};

// A unary method that keeps every request and answers with the reply, failure or silence it
// was last told. By default it answers with an empty reply.
template <typename Request, typename Reply>
class FakeMethod final : public UnaryHandler {
 public:
  void ReplyWith(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    status_ = grpc::Status::OK;
    hang_ = false;
  }
  void FailWith(grpc::Status status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    hang_ = false;
  }
  // Calls from now on are never answered; the server cancels them when it stops.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // True once at least `n` calls have arrived; false when `timeout` passed first.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  Answer Handle(const std::string& request) override {
    Request parsed;
    if (!parsed.ParseFromString(request)) {
      return Answer{false, grpc::Status(grpc::StatusCode::INTERNAL, "fake: request does not parse"),
                    ""};
    }
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(parsed));
    arrived_.notify_all();
    if (hang_) return Answer{true, grpc::Status::OK, ""};
    if (!status_.ok()) return Answer{false, status_, ""};
    return Answer{false, grpc::Status::OK, reply_.SerializeAsString()};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mu_
  Reply reply_;                    // guarded by mu_
  grpc::Status status_;            // guarded by mu_
  bool hang_ = false;              // guarded by mu_
};

// A plain-text gRPC server on 127.0.0.1. Methods it does not know answer Unimplemented.
class FakeGrpcServer {
 public:
  // Serves `methods` (full path such as "/pkg.Service/Method" → handler; the handlers must
  // outlive the server). nullptr when the server cannot start.
  static std::unique_ptr<FakeGrpcServer> Start(std::map<std::string, UnaryHandler*> methods);

  ~FakeGrpcServer();
  FakeGrpcServer(const FakeGrpcServer&) = delete;
  FakeGrpcServer& operator=(const FakeGrpcServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

  // Cancels the calls still waiting for an answer and stops serving; the port is closed when
  // this returns. Called again, it does nothing.
  void Stop();

 private:
  class Service;
  FakeGrpcServer() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;  // destroyed before service_
  std::string address_;
};

}  // namespace tolldesk::fakes
