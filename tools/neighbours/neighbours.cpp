// A simulator of the gateway's neighbours for a local stack: a billing service that prices a
// session by a flat hourly tariff, and a stand service whose AddPayments and AddAdditions book
// what the gateway forwards into the session JSON in the store, as the real stand service
// does, so that the next check shows it. Both register themselves in service discovery and
// stay until SIGINT or SIGTERM.
//
//   neighbours [-storage etcd://127.0.0.1:2379] [-tariff 100]
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"
#include "fakes/fake_grpc_server.h"
#include "ostrel/billing.pb.h"
#include "ostrel/stand.pb.h"
#include "ostrel/stand_messages.pb.h"
#include "storage/client/client.h"
#include "storage/sd.h"
#include "storage/storage.h"

namespace tolldesk::tools {
namespace {

using fakes::UnaryHandler;
namespace session = domain::session;

// Sessions::Update appends the session identifier, so session "42" is read from and written to
// "/store/sessions/42".
constexpr std::string_view kSessionsPrefix = "/store/sessions/";
// How long a session counts as paid up after a full payment.
constexpr auto kGraceAfterPayment = std::chrono::minutes(15);

UnaryHandler::Answer Reply(const google::protobuf::Message& reply) {
  return UnaryHandler::Answer{false, grpc::Status::OK, reply.SerializeAsString()};
}

// Prints the message to stderr and sends the same text to the caller as the gRPC status, with an
// empty body.
UnaryHandler::Answer Failure(grpc::StatusCode code, const std::string& message) {
  std::fprintf(stderr, "neighbours: %s\n", message.c_str());
  return UnaryHandler::Answer{false, grpc::Status(code, message), ""};
}

// Keeps the nanoseconds. A timestamp the sender left out reads as protobuf's default of 0 s and 0
// ns, and so becomes the Unix epoch.
base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::Time::Unix(ts.seconds(), ts.nanos());
}

// Billing: `tariff` per started hour from the session's start to its stop (now while open).
class Billing final : public UnaryHandler {
 public:
  explicit Billing(uint32_t tariff) : tariff_(tariff) {}

  // Prices one session from its start and stop texts alone; nothing is read from the store. A
  // start that does not parse is refused, since no duration can be formed without it.
  Answer Handle(const std::string& request) override {
    ostrel::proto::billing::Session s;
    if (!s.ParseFromString(request))
      return Failure(grpc::StatusCode::INVALID_ARGUMENT, "billing: bad request");
    base::Result<base::Time> start = base::Time::ParseRFC3339(s.start());
    if (!start)
      return Failure(grpc::StatusCode::INVALID_ARGUMENT,
                     "billing: bad start: " + start.error().text());
    base::Time end = base::Time::Now();
    // The stop replaces the current time only when it parses and lies after the Unix epoch.
    // Otherwise the session counts as open and is priced up to now.
    if (base::Result<base::Time> stop = base::Time::ParseRFC3339(s.stop());
        stop && stop->Unix() > 0)
      end = *stop;
    const int64_t elapsed = end.Unix() - start->Unix();
    // Each full hour passed opens the next one: 0 s and 3599 s give 1 hour, 3600 s gives 2. A
    // session of 5400 s at tariff 100 thus costs 200. A start later than the end gives 0 hours and
    // no charge.
    const int64_t hours = elapsed < 0 ? 0 : elapsed / 3600 + 1;
    ostrel::proto::billing::Charge charge;
    charge.set_cost(static_cast<uint32_t>(hours * tariff_));
    std::fprintf(stderr, "neighbours: billing %s: %lld started hours, cost %u\n", s.id().c_str(),
                 static_cast<long long>(hours), charge.cost());
    return Reply(charge);
  }

 private:
  const uint32_t tariff_;
};

// The session records of the store, changed one at a time so that concurrent bookings of this
// process do not overwrite each other.
class Sessions {
 public:
  Sessions(base::Context ctx, std::shared_ptr<storage::Storager> store)
      : ctx_(std::move(ctx)), store_(std::move(store)) {}

  // Reads the session, lets `change` edit it and writes it back.
  template <typename Change>
  base::Error Update(const std::string& id, Change change) {
    // Held from the read to the write. With a shorter hold two calls could start from the same
    // JSON, and the second write would drop what the first had added.
    std::lock_guard lock(mu_);
    const std::string key = std::string(kSessionsPrefix) + id;
    base::Result<std::string> json = store_->Get(ctx_, key);
    // A failed read or decode returns before `change` runs, so the stored record stays as it was.
    if (!json) return base::Error::Wrap("read " + key, json.error());
    session::Session s;
    if (base::Error err = session::FromJson(*json, s))
      return base::Error::Wrap("decode " + key, err);
    // Runs with the mutex held, so `change` must not call Update again: std::mutex is not
    // recursive. The session is a local copy, and anything the caller needs from it has to be
    // copied out here.
    change(s);
    return store_->Set(ctx_, key, session::ToJson(s), {});
  }

 private:
  const base::Context ctx_;
  const std::shared_ptr<storage::Storager> store_;
  // Guards the read-edit-write sequence on the store, not a member. There is one mutex for all
  // sessions, so bookings into different sessions also wait for each other.
  std::mutex mu_;
};

// Books the payments of a request into their session and answers with the session's anticipated
// stop time. It shares one Sessions object, and with it the mutex, with AddAdditions, so payments
// and additions for the same session cannot overwrite each other.
class AddPayments final : public UnaryHandler {
 public:
  explicit AddPayments(Sessions& sessions) : sessions_(sessions) {}

  Answer Handle(const std::string& request) override {
    ::PaymentsRequest r;
    if (!r.ParseFromString(request))
      return Failure(grpc::StatusCode::INVALID_ARGUMENT, "stand: bad request");
    base::Time anticipated;
    // Capturing by reference is sound because Update calls the function before it returns and does
    // not keep it. All payments of the request go into one write, so they are stored together.
    base::Error err = sessions_.Update(r.session(), [&](session::Session& s) {
      for (const ::Payment& p : r.payments()) {
        session::Payment payment;
        payment.session = s.id;
        // The enums are converted by number, so the message and the domain type must give the same
        // number to the same meaning. The same holds for the method below and for the type of an
        // addition.
        payment.type = static_cast<session::PaymentType>(p.type());
        payment.method = static_cast<session::PaymentMethod>(p.method());
        payment.full = p.full();
        payment.uin = p.uin();
        payment.external_uin = p.external_uin();
        payment.card = p.card();
        payment.rrn = p.rrn();
        payment.auth_code = p.auth_code();
        payment.amount = p.amount();
        payment.date = FromTimestamp(p.date());
        // The time of booking here, next to `date`, which is the time the sender gave.
        payment.date_receiving = base::Time::Now();
        payment.device = p.device();
        payment.terminal = p.terminal();
        payment.terminal_session = p.terminal_session_id();
        // Counted from the booking, not from the payment's own date: a full payment booked at
        // 12:00 moves the stop time to 12:15. A partial payment leaves the stored time alone.
        if (payment.full) s.anticipated_stop_time = base::Time::Now().Add(kGraceAfterPayment);
        s.payments.push_back(std::move(payment));
      }
      // Copied out after the loop, because the session ends with Update. Without a full payment in
      // the request this is the time the record already held.
      anticipated = s.anticipated_stop_time;
    });
    if (err) return Failure(grpc::StatusCode::NOT_FOUND, "stand: " + err.text());
    std::fprintf(stderr, "neighbours: stand booked %d payment(s) into %s\n", r.payments_size(),
                 r.session().c_str());
    ::PaymentsResponse reply;
    // The reverse of FromTimestamp: whole seconds and the nanosecond remainder go into separate
    // fields.
    reply.mutable_anticipated_stop_time()->set_seconds(anticipated.Unix());
    reply.mutable_anticipated_stop_time()->set_nanos(
        static_cast<int32_t>(anticipated.Nanosecond()));
    return Reply(reply);
  }

 private:
  // Not owned. Run declares the Sessions object before the handlers, so it outlives them.
  Sessions& sessions_;
};

// The counterpart of AddPayments for additions: the same locked update and one write per request,
// but the anticipated stop time is not touched and the reply is an empty message.
class AddAdditions final : public UnaryHandler {
 public:
  explicit AddAdditions(Sessions& sessions) : sessions_(sessions) {}

  Answer Handle(const std::string& request) override {
    ::AdditionsRequest r;
    if (!r.ParseFromString(request))
      return Failure(grpc::StatusCode::INVALID_ARGUMENT, "stand: bad request");
    base::Error err = sessions_.Update(r.session(), [&](session::Session& s) {
      for (const ::Addition& a : r.additions()) {
        session::Addition addition;
        addition.session = s.id;
        addition.uin = a.uin();
        addition.type = static_cast<session::AdditionType>(a.type());
        addition.name = a.name();
        addition.description = a.description();
        addition.terminal = a.terminal();
        addition.terminal_session = a.terminal_session_id();
        addition.amount = a.amount();
        addition.full = a.full();
        addition.expired_at = FromTimestamp(a.expired_at());
        addition.date = FromTimestamp(a.date());
        addition.date_receiving = base::Time::Now();
        addition.optional = a.optional();
        addition.service_data = a.service_data();
        s.additions.push_back(std::move(addition));
      }
    });
    if (err) return Failure(grpc::StatusCode::NOT_FOUND, "stand: " + err.text());
    std::fprintf(stderr, "neighbours: stand booked %d addition(s) into %s\n", r.additions_size(),
                 r.session().c_str());
    return Reply(ostrel::proto::stand::Response());
  }

 private:
  Sessions& sessions_;
};

// Builds a service discovery record that is marked active and available at once, so the server
// behind the address should already be running. Run uses the id again to deregister the service
// and delete its key.
storage::Service Record(std::string id, std::string name, storage::ServiceType type,
                        std::string grpc_address) {
  storage::Service s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.description = "local simulator";
  s.type = type;
  s.advertise_grpc_address = std::move(grpc_address);
  s.state = storage::ServiceState::kActive;
  s.available = true;
  s.start = base::Time::Now();
  return s;
}

// Brings things up in the order they depend on each other: signal mask, store, handlers, servers,
// registration. It then waits for a signal and takes them down. Returns 2 for bad arguments, 1
// when a start-up step fails and 0 after a stop by signal.
int Run(int argc, char** argv) {
  std::string url = "etcd://127.0.0.1:2379";
  long tariff = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that comes last without a value fails the `i + 1 < argc` test and ends in the
    // usage message.
    if ((arg == "-storage" || arg == "--storage") && i + 1 < argc) {
      url = argv[++i];
    } else if ((arg == "-tariff" || arg == "--tariff") && i + 1 < argc) {
      tariff = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [-storage etcd://127.0.0.1:2379] [-tariff 100]\n", argv[0]);
      return 2;
    }
  }
  // The bounds keep the later cast to uint32_t exact.
  if (tariff < 0 || tariff > 1000000) {
    std::fprintf(stderr, "neighbours: tariff out of range\n");
    return 2;
  }

  // Blocked before any thread starts, so every thread inherits the mask and sigwait below is
  // the only receiver.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<storage::Storager>> store = storage::client::New(ctx, url);
  if (!store) {
    std::fprintf(stderr, "neighbours: store %s: %s\n", url.c_str(), store.error().text().c_str());
    return 1;
  }
  // Checked before any server starts, so a store that does not answer ends the run with nothing
  // registered.
  if (base::Error err = (*store)->Ping(ctx)) {
    std::fprintf(stderr, "neighbours: store %s: %s\n", url.c_str(), err.text().c_str());
    return 1;
  }

  // The declaration order matters: the handlers refer to `sessions` and the servers are given
  // pointers to the handlers. Destruction runs in reverse, so the servers go first.
  Sessions sessions(ctx, *store);
  Billing calculate(static_cast<uint32_t>(tariff));
  AddPayments add_payments(sessions);
  AddAdditions add_additions(sessions);
  // The keys are full gRPC method paths, "/package.Service/Method", and have to match what the
  // client calls.
  std::unique_ptr<fakes::FakeGrpcServer> billing =
      fakes::FakeGrpcServer::Start({{"/ostrel.proto.billing.Service/Calculate", &calculate}});
  std::unique_ptr<fakes::FakeGrpcServer> stand = fakes::FakeGrpcServer::Start({
      {"/ostrel.proto.stand.Service/AddPayments", &add_payments},
      {"/ostrel.proto.stand.Service/AddAdditions", &add_additions},
  });
  if (!billing || !stand) {
    std::fprintf(stderr, "neighbours: gRPC servers did not start\n");
    return 1;
  }

  // Built only now because the addresses come from the started servers.
  const std::vector<storage::Service> records = {
      Record("billing-local", "billing", storage::ServiceType::kTessit, billing->address()),
      Record("stand-local", "stand", storage::ServiceType::kOrvane, stand->address()),
  };
  for (const storage::Service& record : records) {
    if (base::Error err = (*store)->RegisterService(ctx, record, {})) {
      std::fprintf(stderr, "neighbours: register %s: %s\n", record.id.c_str(), err.text().c_str());
      return 1;
    }
    std::fprintf(stderr, "neighbours: %s (type %lld) serves on %s\n", record.id.c_str(),
                 static_cast<long long>(record.type), record.advertise_grpc_address.c_str());
  }

  int signal = 0;
  // The signals must still be blocked here. Otherwise their default action would end the process
  // before the records are dropped.
  sigwait(&stop_signals, &signal);
  std::fprintf(stderr, "neighbours: stopping on signal %d\n", signal);
  // Dropping the records as well, so the gateway stops picking services that are gone
  // instead of waiting for the registrations to expire.
  for (const storage::Service& record : records) {
    (*store)->DeregisterService(ctx, record.id);
    (*store)->Del(ctx, std::string(storage::kServicesPrefix) + record.id);
  }
  // The servers stop only after their records are dropped, and the context is cancelled only after
  // the servers stop, so it does not cut off bookings while they serve. Close gets a fresh context
  // because `ctx` is cancelled by then.
  billing->Stop();
  stand->Stop();
  cancel();
  (*store)->Close(base::Context::Background());
  return 0;
}

}  // namespace
}  // namespace tolldesk::tools

int main(int argc, char** argv) { return tolldesk::tools::Run(argc, argv); }
