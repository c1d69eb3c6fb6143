// A fake stand service: a gRPC server that serves AddPayments and AddAdditions of the stand
// interface, keeps what it received and answers as told. Its other methods answer
// Unimplemented.
//
// Thread-safety: the methods may be configured and inspected from any thread while calls run.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_grpc_server.h"
#include "ostrel/stand.pb.h"
#include "ostrel/stand_messages.pb.h"

namespace tolldesk::fakes {

class FakeStandServer {
 public:
  using AddPaymentsMethod = FakeMethod<::PaymentsRequest, ::PaymentsResponse>;
  using AddAdditionsMethod = FakeMethod<::AdditionsRequest, ostrel::proto::stand::Response>;

  // nullptr when the server cannot start.
  static std::unique_ptr<FakeStandServer> Start();

  const std::string& address() const { return server_->address(); }
  AddPaymentsMethod& add_payments() { return add_payments_; }
  AddAdditionsMethod& add_additions() { return add_additions_; }
  // Stops serving; calls made afterwards find the port closed.
  void Stop() { server_->Stop(); }

 private:
  FakeStandServer() = default;

  AddPaymentsMethod add_payments_;
  AddAdditionsMethod add_additions_;
  std::unique_ptr<FakeGrpcServer> server_;  // declared last: stops before the methods go
};

}  // namespace tolldesk::fakes
