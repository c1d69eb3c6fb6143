// A connection to an etcd v3 cluster over gRPC: the unary KV, Lease and Cluster calls, watch
// streams and lease keep-alive streams that the engine needs.
//
// Every call honours its context: the context's deadline (and the call's own timeout) becomes
// the gRPC deadline, and cancelling the context cancels the call at once. Closing the
// connection cancels every call and stream still running on it; `closed()` is a context that is
// done from then on, so waiters can watch the connection's end together with their other inputs.
//
// Errors read as etcd's own client writes them: the server's own texts ("etcdserver: ..."),
// "context canceled" / "context deadline exceeded" (the base sentinels) when the caller's context
// or a deadline ended the call, and "rpc error: code = <Code> desc = <text>" otherwise.
//
// Thread-safety: a Conn may be used from any number of threads at once. WatchStream and
// KeepAlive objects are used by their owner only; a WatchStream's callbacks run on its own
// thread, a KeepAlive's on gRPC's.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "etcd/etcdserver/etcdserverpb/rpc.pb.h"

namespace storage::etcd {

namespace pb = ::etcdserverpb;

// What a failed call wraps when the member it went to is gone for the caller: unreachable, no
// longer part of a quorum, or left by the client for another one. The call is worth repeating
// on another member; its text is the call's own.
inline const base::Error ErrMemberLost = base::Error::New("etcd member lost");
// What a failed call wraps when the cluster had no leader for it, as during an election: the
// call is worth repeating on the same member a moment later.
inline const base::Error ErrNoLeader = base::Error::New("etcd cluster without leader");

struct CallOptions {
  // Limit of this call on top of the context's own deadline; none when empty.
  std::optional<base::Duration> timeout;
  // Adds the metadata by which an etcd member refuses to serve while it has no leader.
  bool require_leader = false;
};

// The smallest key greater than every key that begins with `prefix` (etcd's range end of a
// prefix); "\0" for the empty prefix, meaning "every key".
std::string PrefixEnd(std::string_view prefix);

class Conn {
 public:
  // Connects to the first of `endpoints` (host:port, an "http://" in front is dropped) that
  // becomes ready within `dial_timeout`, shared between them; an endpoint that refuses is left
  // at once for the next one, so a dead member ahead of a live one costs no waiting. The last
  // one is tried to the end, as a member that is starting may still come up, unless
  // `give_up_refused`: then a cluster whose members all refuse fails at once. Fails when none
  // becomes ready or `ctx` ends first.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx,
                                                  const std::vector<std::string>& endpoints,
                                                  base::Duration dial_timeout,
                                                  bool give_up_refused = false);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // The state of the gRPC connection, without trying to connect.
  grpc_connectivity_state State() const;
  // Cancels every call and stream on this connection; later calls fail at once. Idempotent.
  void Close();
  // Done once Close was called.
  const base::Context& closed() const { return closed_ctx_; }
  const std::string& endpoint() const { return endpoint_; }

  base::Result<pb::RangeResponse> Range(const base::Context& ctx, const pb::RangeRequest& request,
                                        const CallOptions& options = {});
  base::Result<pb::PutResponse> Put(const base::Context& ctx, const pb::PutRequest& request,
                                    const CallOptions& options = {});
  base::Result<pb::DeleteRangeResponse> DeleteRange(const base::Context& ctx,
                                                    const pb::DeleteRangeRequest& request,
                                                    const CallOptions& options = {});
  base::Result<pb::TxnResponse> Txn(const base::Context& ctx, const pb::TxnRequest& request,
                                    const CallOptions& options = {});
  base::Result<pb::LeaseGrantResponse> LeaseGrant(const base::Context& ctx, int64_t ttl_seconds,
                                                  const CallOptions& options = {});
  base::Error LeaseRevoke(const base::Context& ctx, int64_t lease, const CallOptions& options = {});
  base::Result<pb::MemberListResponse> MemberList(const base::Context& ctx,
                                                  const CallOptions& options = {});

  pb::KV::Stub& kv() { return *kv_; }
  pb::Watch::Stub& watch() { return *watch_; }
  pb::Lease::Stub& lease() { return *lease_; }

  // Sets the deadline and metadata of `cc` for a call under `ctx`.
  static void Prepare(grpc::ClientContext& cc, const base::Context& ctx,
                      const CallOptions& options);
  // The error of a failed call, as described above; it wraps ErrMemberLost when the member is
  // unreachable or stopped, ErrNoLeader when the cluster had no leader for the call.
  static base::Error StatusError(const base::Context& ctx, const grpc::Status& status);

 private:
  Conn(std::shared_ptr<grpc::Channel> channel, std::string endpoint);

  template <typename Response, typename Call>
  base::Result<Response> Unary(const base::Context& ctx, const CallOptions& options, Call call);

  std::shared_ptr<grpc::Channel> channel_;
  std::string endpoint_;
  std::unique_ptr<pb::KV::Stub> kv_;
  std::unique_ptr<pb::Watch::Stub> watch_;
  std::unique_ptr<pb::Lease::Stub> lease_;
  std::unique_ptr<pb::Cluster::Stub> cluster_;
  base::Context closed_ctx_;
  base::CancelFunc close_;
};

// An etcd Watch stream, which carries any number of watches told apart by their watch ids.
// Responses are handed to `on_response` in order on the stream's reader thread; when the stream
// ends (cancelled, server gone, connection closed), `on_end` runs once with the reason.
// Destroying the object cancels the stream and waits for the reader thread.
class WatchStream {
 public:
  using OnResponse = std::function<void(const pb::WatchResponse&)>;
  using OnEnd = std::function<void(const base::Error&)>;

  // Opens the stream under `ctx` (its end cancels the stream) and sends `request`.
  WatchStream(const std::shared_ptr<Conn>& conn, const base::Context& ctx,
              const CallOptions& options, const pb::WatchCreateRequest& request,
              OnResponse on_response, OnEnd on_end);
  // Opens the stream with no watch yet; Send adds them.
  WatchStream(const std::shared_ptr<Conn>& conn, const base::Context& ctx,
              const CallOptions& options, OnResponse on_response, OnEnd on_end);
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;
  ~WatchStream();

  void Cancel() { cc_.TryCancel(); }
  // Sends a create or cancel request; may be called from any thread. A failed write shows as
  // the end of the stream, which the reader reports.
  void Send(const pb::WatchRequest& request);
  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  void Read(const base::Context& ctx);

  std::shared_ptr<Conn> conn_;
  grpc::ClientContext cc_;
  std::mutex write_mu_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  OnResponse on_response_;
  OnEnd on_end_;
  base::Task reader_;  // last: started when everything it uses exists
};

// Keeps one lease alive on its own gRPC stream: a keep-alive request at once and then every
// third of the lease's TTL. Each answer goes to `on_response` with the TTL the server granted;
// the stream ends (and `on_end` runs once) when the lease is gone (`lease_gone`), the server or
// connection is, or `ctx` ends. It holds no thread: the stream and its pauses run on gRPC's
// callback threads, which is where the callbacks run, so they must be quick. Destroying the
// object ends the stream and waits for `on_end`.
class KeepAlive final
    : public grpc::ClientBidiReactor<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse> {
 public:
  using OnResponse = std::function<void(int64_t ttl_seconds)>;
  using OnEnd = std::function<void(bool lease_gone)>;

  KeepAlive(const std::shared_ptr<Conn>& conn, const base::Context& ctx, int64_t lease,
            OnResponse on_response, OnEnd on_end);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive() override;

 private:
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  // Cancels the stream and the pause under way; from any thread.
  void Stop();

  std::shared_ptr<Conn> conn_;
  grpc::ClientContext cc_;
  pb::LeaseKeepAliveRequest request_;
  pb::LeaseKeepAliveResponse response_;
  OnResponse on_response_;
  OnEnd on_end_;
  bool lease_gone_ = false;  // written by the read's reaction, read by OnDone, which follows it

  std::mutex pause_mu_;
  std::unique_ptr<grpc::Alarm> pause_;  // guarded by pause_mu_: the wait for the next request
  bool stopping_ = false;               // guarded by pause_mu_

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_

  base::CancelRegistration by_caller_;
  base::CancelRegistration by_conn_;
};

// A lease that stays alive in the background while the session is open: what the prefix locks
// of one connection belong to. Closing revokes the lease, which releases every lock held in it.
class Session {
 public:
  // The library's usual lease time.
  static constexpr int64_t kDefaultTTLSeconds = 60;

  static base::Result<std::unique_ptr<Session>> Open(const base::Context& ctx,
                                                     std::shared_ptr<Conn> conn,
                                                     int64_t ttl_seconds = kDefaultTTLSeconds);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  int64_t lease() const { return lease_; }
  // Done once the lease is gone (or the session was closed).
  bool expired() const { return expired_.load(); }
  // Goes on keeping the lease alive through `conn`, another member of the same cluster.
  void Rebind(std::shared_ptr<Conn> conn);
  // Stops the keep-alive and revokes the lease (briefly, and only while the connection is up,
  // so that closing a dead connection never waits). Idempotent.
  void Close();

 private:
  Session(std::shared_ptr<Conn> conn, int64_t lease);
  void StartKeepAliveLocked();  // under mu_

  const int64_t lease_;
  std::atomic<bool> expired_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;             // guarded by mu_
  std::unique_ptr<KeepAlive> keep_alive_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

// The distributed mutex of a session: owner keys under a prefix, the owner being the key with
// the lowest create revision; a waiter watches the deletion of the key created just before its
// own.
//
// Each attempt has a key of its own (the session's lease and the attempt's number), so that a
// key whose request was cut off can be told apart from any other and removed without touching a
// lock that is held. The lock lives in the cluster, and the client may move to another member
// in the middle of an attempt: every step runs through an OnMember, which repeats it on the
// member in use when it was cut off. Every step may be repeated: the own key is created only
// where it does not exist yet, and a repeat finds the one an earlier try may have made.
class Mutex {
 public:
  // Runs `step` on the member in use and repeats it on the next one while it fails for the
  // loss of its member (after a pause, on the same one, during an election); the step's last
  // error otherwise.
  using OnMember =
      std::function<base::Error(const std::function<base::Error(const std::shared_ptr<Conn>&)>&)>;

  Mutex(int64_t lease, std::string prefix, uint64_t attempt);

  // Waits until this attempt owns the lock or `ctx` ends. A failed attempt may leave its key
  // (a request whose answer was lost may have been applied): the caller removes it with Unlock.
  base::Error Lock(const base::Context& ctx, const OnMember& on_member);
  // Removes the own key; removing a key that is gone already is success.
  base::Error Unlock(const base::Context& ctx, const OnMember& on_member) const;
  int64_t lease() const { return lease_; }
  const std::string& key() const { return key_; }

 private:
  // Waits until no key under the prefix created at or before `max_revision` is left.
  base::Error WaitDeletes(const base::Context& ctx, const OnMember& on_member,
                          int64_t max_revision);

  int64_t lease_;
  std::string prefix_;
  std::string key_;
};

}  // namespace storage::etcd
