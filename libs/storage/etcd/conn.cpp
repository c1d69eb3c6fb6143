#include "storage/etcd/conn.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "grpcutil/grpc_call.h"

namespace storage::etcd {

namespace {

// gRPC takes deadlines on the system clock, so the time left is carried over rather than the time
// point: a deadline 5 s ahead becomes system now plus 5 s, and one already past stays in the past.
std::chrono::system_clock::time_point ToSystem(base::Clock::time_point when) {
  const auto left = when - base::Clock::now();
  const auto now = std::chrono::system_clock::now();
  // "Forever" stays forever instead of wrapping around.
  if (left > std::chrono::hours(24 * 365 * 100))
    return std::chrono::system_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// A cancellation hook for a gRPC call: cancels `cc` when the caller's context or the
// connection ends. Both registrations are released before `cc` goes away.
struct CallGuard {
  // TryCancel may come from another thread while the call blocks; the call then returns with a
  // cancelled status, which Unary and WatchStream::Read translate.
  CallGuard(grpc::ClientContext& cc, const base::Context& ctx, const base::Context& closed)
      : by_caller(ctx.OnCancel([&cc] { cc.TryCancel(); })),
        by_conn(closed.OnCancel([&cc] { cc.TryCancel(); })) {}
  base::CancelRegistration by_caller;
  base::CancelRegistration by_conn;
};

}  // namespace

// The end key (not included) of the range holding the keys that start with `prefix`: the last byte
// is raised by one, so "ab" gives "ac".
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Without the cast a signed char would turn byte 0xff into -1, and it would pass the
    // comparison.
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    // A 0xff byte cannot be raised, so it is dropped and the one before it is raised: "a\xff"
    // gives "b".
    end.pop_back();
  }
  // Nothing was left to raise. etcd reads a range end of one zero byte as "to the end of the key
  // space".
  return std::string(1, '\0');
}

// The earlier of the context's deadline and the option's time-out applies: a 5 s time-out under a
// context with 2 s left gives 2 s. With neither, the call has no deadline, as a long-lived stream
// needs. Must run before the call starts, since gRPC reads the context then.
void Conn::Prepare(grpc::ClientContext& cc, const base::Context& ctx, const CallOptions& options) {
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (options.timeout) {
    base::Clock::time_point own = base::internal::After(*options.timeout);
    if (!deadline || own < *deadline) deadline = own;
  }
  if (deadline) cc.set_deadline(ToSystem(*deadline));
  // etcd refuses a call with this marker, or ends its stream, when the member has no leader.
  if (options.require_leader) cc.AddMetadata("hasleader", "true");
}

// The order of the checks matters. The caller's own end comes first, so that it is reported as the
// context's error and not as gRPC's. etcd's messages come before the status code, because etcd
// sends "no leader" as UNAVAILABLE too, and by the code alone an election would pass for a lost
// member.
base::Error Conn::StatusError(const base::Context& ctx, const grpc::Status& status) {
  if (ctx.Done()) return ctx.Err();
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return base::ErrDeadlineExceeded;
  const std::string& message = status.error_message();
  if (message.starts_with("etcdserver: ")) {
    // An election, or a member cut off from the quorum.
    if (message == "etcdserver: no leader" || message == "etcdserver: leader changed" ||
        message.starts_with("etcdserver: request timed out")) {
      return base::Error::WithText(message, ErrNoLeader);
    }
    if (message == "etcdserver: server stopped") {
      return base::Error::WithText(message, ErrMemberLost);
    }
    // Other etcd errors are answers from a working member and get neither mark, so
    // Client::OnMember returns them without repeating the call.
    return base::Error::New(message);
  }
  base::Error err = grpcutil::StatusError(status);
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return base::Error::WithText(err.text(), ErrMemberLost);
  }
  return err;
}

// Tries the endpoints in order and returns a connection to the first that becomes ready within its
// share of `dial_timeout`. With `give_up_refused` the last endpoint is also left as soon as it
// refuses, instead of being tried to the end.
base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx,
                                               const std::vector<std::string>& endpoints,
                                               base::Duration dial_timeout, bool give_up_refused) {
  if (endpoints.empty()) return base::Fail(base::Error::New("no endpoints"));
  const base::Clock::time_point deadline = base::internal::After(dial_timeout);
  base::Error last;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // gRPC wants a bare host:port as target; the connection still keeps the endpoint as it was
    // given.
    std::string target = endpoints[i];
    if (target.starts_with("http://")) target.erase(0, 7);
    grpc::ChannelArguments args;
    // A channel of its own: a new connection after a failure starts from scratch rather than
    // inheriting the reconnect backoff of a shared subchannel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // gRPC's default limit for received messages is 4 MB, which a large range read can exceed.
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    // The remaining time is shared fairly among the endpoints not tried yet.
    const auto left = deadline - base::Clock::now();
    // With 6 s and three endpoints the first gets 2 s. If it uses them up, the second gets 4 / 2 =
    // 2 s; if it refuses at once, the second gets about 6 / 2 = 3 s.
    const base::Clock::time_point until =
        base::Clock::now() + left / static_cast<int64_t>(endpoints.size() - i);
    const bool keep_trying = i + 1 == endpoints.size() && !give_up_refused;
    bool ready = false;
    while (!ctx.Done()) {
      // Waiting in slices of 50 ms lets the loop notice a finished context or a refusal long
      // before `until`.
      const auto slice = std::min(until, base::Clock::now() + std::chrono::milliseconds(50));
      if (channel->WaitForConnected(ToSystem(slice))) {
        ready = true;
        break;
      }
      if (base::Clock::now() >= until) break;
      // A refused connection leaves its time to the endpoints after it; the last one keeps
      // trying to the end, as a member that is just starting may still come up.
      if (!keep_trying && channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) break;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (ready) return std::shared_ptr<Conn>(new Conn(std::move(channel), endpoints[i]));
    // A refusal and a time-out are reported alike, as an exceeded deadline.
    last = base::ErrDeadlineExceeded;
  }
  return base::Fail(last);
}

Conn::Conn(std::shared_ptr<grpc::Channel> channel, std::string endpoint)
    : channel_(std::move(channel)),
      endpoint_(std::move(endpoint)),
      kv_(pb::KV::NewStub(channel_)),
      watch_(pb::Watch::NewStub(channel_)),
      lease_(pb::Lease::NewStub(channel_)),
      cluster_(pb::Cluster::NewStub(channel_)) {
  // Rooted in the background context, so that the connection outlives the context it was dialled
  // with and ends through Close.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ctx_ = std::move(ctx);
  close_ = std::move(cancel);
}

Conn::~Conn() { Close(); }

// A closed connection reports SHUTDOWN although its channel still exists. Passing false only looks
// at the state and does not make an idle channel connect.
grpc_connectivity_state Conn::State() const {
  if (closed_ctx_.Done()) return GRPC_CHANNEL_SHUTDOWN;
  return channel_->GetState(false);
}

// Only cancels what is running. The channel and the stubs stay until the last shared_ptr goes, so
// streams that hold the connection can still wind down. The destructor calls this again after an
// explicit Close.
void Conn::Close() { close_(); }

// The common path of the unary calls: `call` gets the prepared gRPC context and the response to
// fill, and blocks until the member answers, the deadline passes or one of the two contexts ends.
template <typename Response, typename Call>
base::Result<Response> Conn::Unary(const base::Context& ctx, const CallOptions& options,
                                   Call call) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // Marked as a lost member, so that a caller still holding the old connection moves on to the
  // current one.
  if (closed_ctx_.Done()) {
    return base::Fail(base::Error::WithText(
        "rpc error: code = Canceled desc = grpc: the client connection is closing", ErrMemberLost));
  }
  grpc::ClientContext cc;
  Prepare(cc, ctx, options);
  Response response;
  grpc::Status status;
  {
    CallGuard guard(cc, ctx, closed_ctx_);
    status = call(&cc, &response);
  }
  if (!status.ok()) {
    base::Error err = StatusError(ctx, status);
    // Cancelled because the client left this member for another one.
    if (closed_ctx_.Done() && !ctx.Done() && !base::Is(err, ErrMemberLost)) {
      err = base::Error::WithText(err.text(), ErrMemberLost);
    }
    return base::Fail(std::move(err));
  }
  return response;
}

base::Result<pb::RangeResponse> Conn::Range(const base::Context& ctx,
                                            const pb::RangeRequest& request,
                                            const CallOptions& options) {
  return Unary<pb::RangeResponse>(ctx, options, [&](grpc::ClientContext* cc, pb::RangeResponse* r) {
    return kv_->Range(cc, request, r);
  });
}

base::Result<pb::PutResponse> Conn::Put(const base::Context& ctx, const pb::PutRequest& request,
                                        const CallOptions& options) {
  return Unary<pb::PutResponse>(ctx, options, [&](grpc::ClientContext* cc, pb::PutResponse* r) {
    return kv_->Put(cc, request, r);
  });
}

base::Result<pb::DeleteRangeResponse> Conn::DeleteRange(const base::Context& ctx,
                                                        const pb::DeleteRangeRequest& request,
                                                        const CallOptions& options) {
  return Unary<pb::DeleteRangeResponse>(ctx, options,
                                        [&](grpc::ClientContext* cc, pb::DeleteRangeResponse* r) {
                                          return kv_->DeleteRange(cc, request, r);
                                        });
}

base::Result<pb::TxnResponse> Conn::Txn(const base::Context& ctx, const pb::TxnRequest& request,
                                        const CallOptions& options) {
  return Unary<pb::TxnResponse>(ctx, options, [&](grpc::ClientContext* cc, pb::TxnResponse* r) {
    return kv_->Txn(cc, request, r);
  });
}

base::Result<pb::LeaseGrantResponse> Conn::LeaseGrant(const base::Context& ctx, int64_t ttl_seconds,
                                                      const CallOptions& options) {
  pb::LeaseGrantRequest request;
  request.set_ttl(ttl_seconds);
  base::Result<pb::LeaseGrantResponse> response = Unary<pb::LeaseGrantResponse>(
      ctx, options, [&](grpc::ClientContext* cc, pb::LeaseGrantResponse* r) {
        return lease_->LeaseGrant(cc, request, r);
      });
  // etcd can also report a failed grant inside a response whose gRPC status is OK.
  if (response && !response->error().empty()) {
    return base::Fail(base::Error::New(response->error()));
  }
  return response;
}

// Revoking a lease also deletes the keys attached to it, so locks held through it are released.
base::Error Conn::LeaseRevoke(const base::Context& ctx, int64_t lease, const CallOptions& options) {
  pb::LeaseRevokeRequest request;
  request.set_id(lease);
  base::Result<pb::LeaseRevokeResponse> response = Unary<pb::LeaseRevokeResponse>(
      ctx, options, [&](grpc::ClientContext* cc, pb::LeaseRevokeResponse* r) {
        return lease_->LeaseRevoke(cc, request, r);
      });
  if (!response) return response.error();
  return {};
}

base::Result<pb::MemberListResponse> Conn::MemberList(const base::Context& ctx,
                                                      const CallOptions& options) {
  pb::MemberListRequest request;
  return Unary<pb::MemberListResponse>(ctx, options,
                                       [&](grpc::ClientContext* cc, pb::MemberListResponse* r) {
                                         return cluster_->MemberList(cc, request, r);
                                       });
}

// ---- WatchStream ----

WatchStream::WatchStream(const std::shared_ptr<Conn>& conn, const base::Context& ctx,
                         const CallOptions& options, OnResponse on_response, OnEnd on_end)
    : conn_(conn), on_response_(std::move(on_response)), on_end_(std::move(on_end)) {
  Conn::Prepare(cc_, ctx, options);
  stream_ = conn_->watch().Watch(&cc_);
  // Started last, because the reader uses `stream_` at once. Both callbacks run on this task, not
  // on the thread that made the stream.
  reader_ = base::Task(ctx, "etcd-watch", [this](const base::Context& c) { Read(c); });
}

WatchStream::WatchStream(const std::shared_ptr<Conn>& conn, const base::Context& ctx,
                         const CallOptions& options, const pb::WatchCreateRequest& request,
                         OnResponse on_response, OnEnd on_end)
    : WatchStream(conn, ctx, options, std::move(on_response), std::move(on_end)) {
  pb::WatchRequest create;
  *create.mutable_create_request() = request;
  Send(create);
}

void WatchStream::Send(const pb::WatchRequest& request) {
  // gRPC allows one write at a time on a stream, though a read may run beside it. The result of
  // the write is dropped, as a broken stream also ends the reader, which reports it through
  // `on_end_`.
  std::lock_guard lock(write_mu_);
  stream_->Write(request);
}

// Cancelling makes the blocked read return so that the reader can finish. It calls `on_end_` on
// this way out too, so whatever the callbacks refer to must outlive the stream.
WatchStream::~WatchStream() {
  cc_.TryCancel();
  reader_.Stop();
}

void WatchStream::Read(const base::Context& ctx) {
  pb::WatchResponse response;
  {
    CallGuard guard(cc_, ctx, conn_->closed());
    while (stream_->Read(&response)) on_response_(response);
  }
  grpc::Status status = stream_->Finish();
  base::Error err;
  if (!status.ok()) err = Conn::StatusError(ctx, status);
  if (!err) err = base::Error::New("watch stream closed");
  // Cancelled because the client left this member for another one, as for a unary call.
  if (conn_->closed().Done() && !ctx.Done() && !base::Is(err, ErrMemberLost)) {
    err = base::Error::WithText(err.text(), ErrMemberLost);
  }
  on_end_(err);
}

// ---- KeepAlive ----

KeepAlive::KeepAlive(const std::shared_ptr<Conn>& conn, const base::Context& ctx, int64_t lease,
                     OnResponse on_response, OnEnd on_end)
    : conn_(conn), on_response_(std::move(on_response)), on_end_(std::move(on_end)) {
  Conn::Prepare(cc_, ctx, {});
  request_.set_id(lease);
  conn_->lease().async()->LeaseKeepAlive(&cc_, this);
  // Operations started before StartCall are queued and begin with it. The request and response are
  // members because gRPC uses them after this constructor has returned.
  StartWrite(&request_);
  StartRead(&response_);
  StartCall();
  by_caller_ = ctx.OnCancel([this] { Stop(); });
  by_conn_ = conn_->closed().OnCancel([this] { Stop(); });
}

KeepAlive::~KeepAlive() {
  // No hook runs once these return.
  by_caller_.Reset();
  by_conn_.Reset();
  Stop();
  // gRPC uses this object until OnDone, so its memory must stay until then. Destroying a KeepAlive
  // from one of its own callbacks would therefore wait forever.
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [this] { return done_; });
}

// The flag and the alarm share one mutex: either Stop finds the alarm and cancels it, or
// OnReadDone finds `stopping_` and sets none. Otherwise a stopped stream could sit out a whole
// pause.
void KeepAlive::Stop() {
  std::lock_guard lock(pause_mu_);
  stopping_ = true;
  cc_.TryCancel();
  if (pause_) pause_->Cancel();
}

// Each answer schedules the next request, so one request is out at a time. The pause is divided in
// whole seconds: a TTL of 10 s gives 3 s, and one of 2 s gives 0, raised to 500 ms.
void KeepAlive::OnReadDone(bool ok) {
  if (!ok) return;  // the stream ended: OnDone follows
  // etcd answers a TTL of zero for a lease that has expired or is unknown. The flag lets OnDone
  // tell this from a stream that merely broke.
  if (response_.ttl() <= 0) {
    lease_gone_ = true;
    cc_.TryCancel();
    return;
  }
  on_response_(response_.ttl());
  // etcd's own clients renew after a third of the TTL.
  const auto pause = std::max<base::Duration>(std::chrono::seconds(response_.ttl()) / 3,
                                              std::chrono::milliseconds(500));
  std::lock_guard lock(pause_mu_);
  if (stopping_) return;
  // The hold keeps the stream's end waiting while no operation is under way.
  AddHold();
  pause_ = std::make_unique<grpc::Alarm>();
  pause_->Set(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(pause),
              [this](bool elapsed) {
                // A cancelled alarm comes here with `elapsed` false and starts nothing. The hold
                // is released in both cases, and only after the new operations have begun, so the
                // stream cannot finish in between.
                if (elapsed) {
                  StartWrite(&request_);
                  StartRead(&response_);
                }
                RemoveHold();
              });
}

// The gRPC status is ignored; what counts is whether the lease is gone. `done_` is set after the
// callback, so the destructor cannot return while `on_end_` runs, and the notification is sent
// under the lock so that the condition variable still exists.
void KeepAlive::OnDone(const grpc::Status&) {
  on_end_(lease_gone_);
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

// ---- Session ----

Session::Session(std::shared_ptr<Conn> conn, int64_t lease)
    : lease_(lease), conn_(std::move(conn)) {
  // The session's own context, so that the keep-alive goes on after the context given to Open has
  // ended.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

base::Result<std::unique_ptr<Session>> Session::Open(const base::Context& ctx,
                                                     std::shared_ptr<Conn> conn,
                                                     int64_t ttl_seconds) {
  base::Result<pb::LeaseGrantResponse> grant = conn->LeaseGrant(ctx, ttl_seconds);
  if (!grant) return base::Fail(grant.error());
  std::unique_ptr<Session> session(new Session(std::move(conn), grant->id()));
  std::lock_guard lock(session->mu_);
  session->StartKeepAliveLocked();
  return session;
}

void Session::StartKeepAliveLocked() {
  // The stream of a connection left behind ends without the lease being gone.
  keep_alive_ = std::make_unique<KeepAlive>(
      conn_, ctx_, lease_, [](int64_t) {},
      [this](bool lease_gone) {
        // Runs on a gRPC thread without `mu_`, hence the atomic.
        if (lease_gone) expired_.store(true);
      });
}

// A lease belongs to the cluster, not to a member, so the same ID is kept alive through the new
// connection. `old` is declared outside the lock because its destructor waits for its stream to
// end, which should not happen under `mu_`.
void Session::Rebind(std::shared_ptr<Conn> conn) {
  std::unique_ptr<KeepAlive> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    old = std::move(keep_alive_);
    conn_ = std::move(conn);
    StartKeepAliveLocked();
  }
}

Session::~Session() { Close(); }

void Session::Close() {
  std::unique_ptr<KeepAlive> keep_alive;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Later calls do nothing, so the destructor may follow an explicit Close.
    if (closed_) return;
    closed_ = true;
    keep_alive = std::move(keep_alive_);
    conn = conn_;
  }
  // The keep-alive is ended and waited for before the revocation, so no renewal is under way when
  // the lease goes.
  cancel_();
  keep_alive.reset();
  expired_.store(true);
  // Without a ready channel the revocation is skipped, so closing does not wait on a lost member.
  if (conn->State() == GRPC_CHANNEL_READY) {
    // Best effort: an unrevoked lease runs out by itself.
    conn->LeaseRevoke(base::Context::Background(), lease_,
                      CallOptions{.timeout = std::chrono::seconds(1)});
  }
}

// ---- Mutex ----

Mutex::Mutex(int64_t lease, std::string prefix, uint64_t attempt)
    : lease_(lease), prefix_(std::move(prefix)) {
  key_ = prefix_ + fmt::format("{:x}-{}", lease_, attempt);
}

base::Error Mutex::Lock(const base::Context& ctx, const OnMember& on_member) {
  // Create the own key unless it exists; either way learn its create revision and the owner.
  pb::TxnRequest txn;
  pb::Compare* cmp = txn.add_compare();
  cmp->set_key(key_);
  cmp->set_target(pb::Compare::CREATE);
  cmp->set_result(pb::Compare::EQUAL);
  cmp->set_create_revision(0);
  pb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key(key_);
  put->set_lease(lease_);
  txn.add_failure()->mutable_request_range()->set_key(key_);
  pb::RangeRequest* owner = txn.add_success()->mutable_request_range();
  owner->set_key(prefix_);
  owner->set_range_end(PrefixEnd(prefix_));
  owner->set_sort_target(pb::RangeRequest::CREATE);
  owner->set_sort_order(pb::RangeRequest::ASCEND);
  owner->set_limit(1);
  *txn.add_failure()->mutable_request_range() = *owner;

  int64_t my_revision = 0;
  bool owns = false;
  base::Error err = on_member([&](const std::shared_ptr<Conn>& conn) -> base::Error {
    base::Result<pb::TxnResponse> resp = conn->Txn(ctx, txn);
    if (!resp) return resp.error();
    my_revision = resp->header().revision();
    if (!resp->succeeded()) {
      // A repeat after a cut: the first try was applied.
      const pb::RangeResponse& own = resp->responses(0).response_range();
      if (own.kvs_size() > 0) my_revision = own.kvs(0).create_revision();
    }
    const pb::RangeResponse& first = resp->responses(1).response_range();
    owns = first.kvs_size() == 0 || first.kvs(0).create_revision() == my_revision;
    return {};
  });
  if (err) return err;
  if (owns) return {};

  if (err = WaitDeletes(ctx, on_member, my_revision - 1); err) return err;
  // The session may have lapsed while waiting.
  pb::RangeRequest check;
  check.set_key(key_);
  bool exists = false;
  err = on_member([&](const std::shared_ptr<Conn>& conn) -> base::Error {
    base::Result<pb::RangeResponse> own = conn->Range(ctx, check);
    if (!own) return own.error();
    exists = own->kvs_size() > 0;
    return {};
  });
  if (err) return err;
  if (!exists) return base::Error::New("session expired");
  return {};
}

base::Error Mutex::WaitDeletes(const base::Context& ctx, const OnMember& on_member,
                               int64_t max_revision) {
  bool left = true;
  while (left) {
    // One step reads the newest earlier key and waits for its deletion; after a cut it starts
    // again from the read, on the member the client moved to.
    base::Error err = on_member([&](const std::shared_ptr<Conn>& conn) -> base::Error {
      pb::RangeRequest last;
      last.set_key(prefix_);
      last.set_range_end(PrefixEnd(prefix_));
      last.set_sort_target(pb::RangeRequest::CREATE);
      last.set_sort_order(pb::RangeRequest::DESCEND);
      last.set_max_create_revision(max_revision);
      last.set_limit(1);
      base::Result<pb::RangeResponse> resp = conn->Range(ctx, last);
      if (!resp) return resp.error();
      left = resp->kvs_size() > 0;
      if (!left) return {};

      // Wait for that key's deletion, watching from just after the revision read above.
      std::mutex mu;
      std::condition_variable cv;
      bool deleted = false;
      base::Error ended;
      bool over = false;
      pb::WatchCreateRequest watch;
      watch.set_key(resp->kvs(0).key());
      watch.set_start_revision(resp->header().revision() + 1);
      watch.add_filters(pb::WatchCreateRequest::NOPUT);
      {
        WatchStream stream(
            conn, ctx, {}, watch,
            [&](const pb::WatchResponse& r) {
              for (const auto& ev : r.events()) {
                if (ev.type() == mvccpb::Event::DELETE) {
                  std::lock_guard lock(mu);
                  deleted = true;
                  cv.notify_all();
                }
              }
              if (r.canceled()) {
                std::lock_guard lock(mu);
                ended = base::Error::New(r.cancel_reason().empty() ? "watch canceled"
                                                                   : r.cancel_reason());
                over = true;
                cv.notify_all();
              }
            },
            [&](const base::Error& err) {
              std::lock_guard lock(mu);
              if (!ended) ended = err;
              over = true;
              cv.notify_all();
            });
        auto reg = ctx.OnCancel([&] {
          std::lock_guard lock(mu);
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return deleted || over || ctx.Done(); });
      }
      if (ctx.Done()) return ctx.Err();
      if (!deleted) return ended;
      return {};
    });
    if (err) return err;
  }
  return {};
}

base::Error Mutex::Unlock(const base::Context& ctx, const OnMember& on_member) const {
  pb::DeleteRangeRequest del;
  del.set_key(key_);
  return on_member([&](const std::shared_ptr<Conn>& conn) -> base::Error {
    base::Result<pb::DeleteRangeResponse> resp = conn->DeleteRange(ctx, del);
    if (!resp) return resp.error();
    return {};
  });
}

}  // namespace storage::etcd
