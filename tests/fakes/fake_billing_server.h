// A fake billing service: a gRPC server that serves Calculate of the billing interface, keeps
// the sessions it received and answers as told.
//
// Thread-safety: the method may be configured and inspected from any thread while calls run.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_grpc_server.h"
#include "ostrel/billing.pb.h"

namespace tolldesk::fakes {

class FakeBillingServer {
 public:
  using CalculateMethod =
      FakeMethod<ostrel::proto::billing::Session, ostrel::proto::billing::Charge>;

  // nullptr when the server cannot start.
  static std::unique_ptr<FakeBillingServer> Start();

  const std::string& address() const { return server_->address(); }
  CalculateMethod& calculate() { return calculate_; }
  // Stops serving; calls made afterwards find the port closed.
  void Stop() { server_->Stop(); }

 private:
  FakeBillingServer() = default;

  CalculateMethod calculate_;
  std::unique_ptr<FakeGrpcServer> server_;  // declared last: stops before the method goes
};

}  // namespace tolldesk::fakes
