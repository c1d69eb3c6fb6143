/*
 * Prices a session with one gRPC call to the billing service and returns the cost from its reply.
 * GetCost takes the fixed address or, when that is empty, finds one through discovery, then dials
 * it, sends the session mapped to the protobuf request and awaits the answer. Two objects in the
 * coroutine's frame work through their destructors: one reports the outcome and the elapsed time
 * to the observer, the other writes the closing trace line. New checks the configured URL and
 * strips its scheme before the constructor sees it.
 */
#include "services/billing/repository/repository.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "clog/clog.h"
#include "grpcutil/grpc_call.h"
#include "ostrel/billing.pb.h"

namespace tolldesk::billing::repository {

using grpcutil::AsyncUnaryCall;
using grpcutil::BoundClientContext;
using grpcutil::CodeName;
using grpcutil::Dial;
using grpcutil::StatusError;

namespace {

constexpr std::string_view kScheme = "grpc://";

// "/ostrel.proto.billing.Service/Calculate".
const std::string& CalculatePath() {
  // Built on the first call and then reused; the initialisation of a function's static is
  // thread-safe, so concurrent requests may arrive here together. Session only serves to reach the
  // file descriptor in which the service is declared.
  static const std::string path = grpcutil::MethodPath(
      ostrel::proto::billing::Session::descriptor()->file(), "Service", "Calculate");
  return path;
}

// RFC 3339 in the time's own offset, the fraction of a second cut off.
std::string SessionTime(const base::Time& time) { return time.FormatRFC3339(); }

ostrel::proto::billing::Session MapSession(const domain::session::Session& session) {
  ostrel::proto::billing::Session request;
  request.set_id(session.id);
  request.set_start(SessionTime(session.start));
  request.set_stop(SessionTime(session.stop));
  request.set_selector(static_cast<uint32_t>(session.tariff_selector));
  for (const domain::session::ZoneEvent& event : session.zones) {
    ostrel::proto::billing::ZoneEvent* zone = request.add_zones();
    // The number passes through unchanged, so the domain's event types and the proto enum have to
    // agree value by value.
    zone->set_type(static_cast<ostrel::proto::billing::ZoneEvent_Type>(event.type));
    zone->set_time(SessionTime(event.time));
    zone->set_device(static_cast<int32_t>(event.device));
    zone->set_zone(event.zone);
    zone->set_virtual_zone(event.virtual_zone);
  }
  return request;
}

// Folds a gRPC status into the outcomes the observer knows. A code without a case of its own, such
// as INTERNAL or INVALID_ARGUMENT, counts as refused. kNoService never comes from here: GetCost
// sets it itself when discovery ends the attempt before any call.
CallOutcome OutcomeOf(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK: return CallOutcome::kOk;
    case grpc::StatusCode::UNAVAILABLE: return CallOutcome::kUnavailable;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return CallOutcome::kTimeout;
    case grpc::StatusCode::CANCELLED: return CallOutcome::kCancelled;
    default: return CallOutcome::kRefused;
  }
}

// Tells the observer how GetCost ended, whichever way it leaves; a call abandoned before it
// had an outcome (its frame destroyed at shutdown) is not told.
class CallRecord {
 public:
  explicit CallRecord(const CallObserver& observer)
      : observer_(observer), started_(base::Clock::now()) {}
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;
  ~CallRecord() {
    // The observer may be empty, and calling an empty std::function throws, which would end the
    // process when it happens in a destructor.
    if (observer_ && outcome_) observer_(*outcome_, base::Clock::now() - started_);
  }
  void set(CallOutcome outcome) { outcome_ = outcome; }

 private:
  // A reference to the repository's own observer_, so the Repository must outlive every GetCost
  // still under way.
  const CallObserver& observer_;
  const base::Clock::time_point started_;
  std::optional<CallOutcome> outcome_;
};

// Writes the trace line "completed" however GetCost leaves.
class CompletedLine {
 public:
  explicit CompletedLine(const clog::LogEntry& log) : log_(log) {}
  CompletedLine(const CompletedLine&) = delete;
  CompletedLine& operator=(const CompletedLine&) = delete;
  ~CompletedLine() { log_.Tracef("completed"); }

 private:
  const clog::LogEntry& log_;
};

}  // namespace

Repository::Repository(std::shared_ptr<storage::Servicer> discovery, std::string address,
                       std::shared_ptr<base::BlockingPool> blocking, CallObserver observer)
    : discovery_(std::move(discovery)),
      address_(std::move(address)),
      blocking_(std::move(blocking)),
      observer_(std::move(observer)),
      read_services_([discovery = discovery_](const base::Context& ctx) {
        // The pointer is captured from the member because the parameter has already been moved
        // from. That works only while discovery_ is declared before read_services_ in the class,
        // since members are initialised in the order of declaration.
        return discovery->GetServices(ctx,
                                      {storage::WithAvailableService(),
                                       storage::WithServiceType(storage::ServiceType::kTessit)});
      }) {}

// The coroutine's frame holds ctx and session as references, not copies, so the caller must keep
// both alive until the result is there.
base::Async<base::Result<int64_t>> Repository::GetCost(const base::Context& ctx,
                                                       const domain::session::Session& session) {
  const clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("billing.repository.GetCost")}, {"session", session.id}});
  log.Infof("started");
  // Declared after log and so destroyed before it, which lets the destructor still write through
  // its reference.
  const CompletedLine completed(log);
  // The time starts to run here, before discovery, so a slow look-up counts in the elapsed time
  // too.
  CallRecord record(observer_);

  std::string address = address_;
  if (address.empty()) {
    auto lookup = services_read_.Do(ctx, *blocking_, read_services_);
    base::Result<std::vector<storage::Service>> services = co_await std::move(lookup);
    if (!services) {
      record.set(CallOutcome::kNoService);
      co_return base::Fail(base::Error::New("get active tessit error: " + services.error().text()));
    }
    // One of them for this call: the checks that shared the read still spread over them.
    services = storage::FilterServices(*std::move(services),
                                       storage::GetOptions({storage::WithOnlyOne()}));
    // A read that succeeds may still list no service, and front() on an empty vector is undefined.
    if (services->empty()) {
      record.set(CallOutcome::kNoService);
      co_return base::Fail(
          base::Error::New("get active tessit error: " + storage::ErrDataNotFound.text()));
    }
    const storage::Service& service = services->front();
    // service refers into services, which ends with this block, so the address is copied to the
    // outer variable.
    address = service.advertise_grpc_address;
    log.Tracef("get active tessit: {}", service.id);
  }
  log.Infof("use grpc tessit url: {}", address);

  // Opening a channel cannot fail: a target that cannot be reached or resolved fails the call.
  const std::shared_ptr<grpc::Channel> channel = Dial(address);
  log.Infof("session to calculate charge: {}", session.String());

  // The request, the reply and the client context are locals of the coroutine, so they stay in
  // place in its frame while the call that uses them is awaited.
  const ostrel::proto::billing::Session request = MapSession(session);
  ostrel::proto::billing::Charge reply;
  BoundClientContext client(ctx);
  const grpc::Status status =
      co_await AsyncUnaryCall(channel, CalculatePath(), client.get(), request, &reply);
  // Set before the status is checked, so that successful calls are reported as well as failed
  // ones.
  record.set(OutcomeOf(status));
  if (!status.ok()) {
    co_return base::Fail(base::Error::Wrap("calculate request error", StatusError(status)));
  }

  log.Infof("calculation result: {}", reply.ShortDebugString());
  co_return static_cast<int64_t>(reply.cost());
}

base::Result<std::shared_ptr<Repository>> New(std::shared_ptr<storage::Servicer> discovery,
                                              std::string_view url,
                                              std::shared_ptr<base::BlockingPool> blocking,
                                              CallObserver observer) {
  if (!url.empty() && !url.starts_with(kScheme)) {
    return base::Fail(base::Error::New("invalid billing connection scheme " + base::Quote(url)));
  }
  if (!url.empty()) url.remove_prefix(kScheme.size());
  // The view is copied into a string, so the caller's text need not outlive this call.
  return std::make_shared<Repository>(std::move(discovery), std::string(url), std::move(blocking),
                                      std::move(observer));
}

}  // namespace tolldesk::billing::repository
