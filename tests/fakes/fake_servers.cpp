#include "fakes/fake_billing_server.h"
#include "fakes/fake_stand_server.h"

namespace tolldesk::fakes {

// The paths are spelled out rather than taken from the descriptors, so that a client calling
// the wrong path fails against these fakes.
std::unique_ptr<FakeStandServer> FakeStandServer::Start() {
  std::unique_ptr<FakeStandServer> fake(new FakeStandServer());
  fake->server_ = FakeGrpcServer::Start({
      {"/ostrel.proto.stand.Service/AddPayments", &fake->add_payments_},
      {"/ostrel.proto.stand.Service/AddAdditions", &fake->add_additions_},
  });
  if (fake->server_ == nullptr) return nullptr;
  return fake;
}

std::unique_ptr<FakeBillingServer> FakeBillingServer::Start() {
  std::unique_ptr<FakeBillingServer> fake(new FakeBillingServer());
  fake->server_ =
      FakeGrpcServer::Start({{"/ostrel.proto.billing.Service/Calculate", &fake->calculate_}});
  if (fake->server_ == nullptr) return nullptr;
  return fake;
}

}  // namespace tolldesk::fakes
