/*
 * Keeps one connection to an etcd cluster and runs reads, writes, key listings and prefix locks
 * over it. Requests are passed to OnMember as steps that receive the connection to use, while a
 * keeper task pings on a timer and either connects, waits out an election or moves to another
 * member. The connection, its lease session and its disconnect signal are installed together under
 * mu_, with dialing and closing done outside that lock, and switch_mu_ lets one move between
 * members run at a time. Lock keys depend on the session's lease, so a key that cannot be deleted
 * at once is retried in the background until it is gone or its lease has ended.
 */
#include "storage/etcd/client.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/sync.h"
#include "clog/clog.h"
#include "storage/cache/cache.h"

namespace storage::etcd {

namespace {

// How long the keeper's ping may take before the member counts as hung.
constexpr base::Duration kPingLimit = std::chrono::seconds(2);
// Covers the whole lock attempt, including the wait for another holder, so a busy prefix gives an
// error after five seconds instead of blocking the caller.
constexpr base::Duration kLockLimit = std::chrono::seconds(5);
// The shortest lease that Set asks for; shorter positive lifetimes are raised to it.
constexpr base::Duration kMinLease = std::chrono::seconds(5);
// The limit of one try to remove a lock key.
constexpr base::Duration kLockRemovalTry = std::chrono::seconds(1);

void DiscardGrpcLog(gpr_log_func_args*) {}

// gRPC's own output must not reach the service's log, and the library stays initialised for
// the life of the process so that dropping the last channel does not tear it down.
void QuietGrpc() {
  // The log settings and grpc_init act on the whole process, so they are applied once however many
  // clients are made, also when two are made at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before grpc_init, since gRPC reads the variable from the environment; the last argument
    // replaces a value that is already there.
    setenv("GRPC_VERBOSITY", "ERROR", 1);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(DiscardGrpcLog);
    grpc_init();
  });
}

// Empty pieces are dropped: "a:1,,b:2" gives "a:1" and "b:2", and an empty text gives an empty
// list. Spaces are kept as part of an endpoint.
std::vector<std::string> SplitEndpoints(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=` a start equal to the size still gets a round, which finds an empty piece and adds
  // nothing; the step past the comma then ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Parses the value that Get returns for the name, while the trace line shows all values given for
// it. A parse error goes back to the caller unlogged.
base::Result<base::Duration> ReadDuration(const base::Query& query, std::string_view name,
                                          const clog::LogEntry& log, std::string_view field) {
  base::Result<base::Duration> d = base::ParseDuration(query.Get(name));
  if (!d) return d;
  log.Tracef("set {} to {}", field, base::FormatList(query.GetAll(name)));
  return d;
}

}  // namespace

// Starts from the defaults of Config and replaces just the settings that the query names. The
// first value that does not parse fails the whole call, so a client is never built from a
// half-read URL.
base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "etcd.makeConfig");
  if (url.host.empty()) return base::Fail(base::Error::New("invalid host"));
  base::Result<base::Query> query = url.QueryValues();
  if (!query) return base::Fail(query.error());
  Config config;
  // The host part is taken whole and may list several endpoints separated by commas; the
  // constructor splits it.
  config.endpoints = url.host;
  struct DurationParam {
    std::string_view name;
    std::string_view field;
    base::Duration* target;
  };
  for (const DurationParam& p :
       {DurationParam{"dial_timeout", "DialTimeout", &config.dial_timeout},
        DurationParam{"request_timeout", "RequestTimeout", &config.request_timeout},
        DurationParam{"autosync_interval", "AutoSyncInterval", &config.auto_sync_interval}}) {
    // An absent parameter keeps its default, but one that is present and empty is still parsed, so
    // its result is up to ParseDuration.
    if (!query->Has(p.name)) continue;
    base::Result<base::Duration> d = ReadDuration(*query, p.name, log, p.field);
    if (!d) return base::Fail(d.error());
    *p.target = *d;
  }
  if (query->Has("batch_size")) {
    base::Result<int64_t> value = base::Atoi(query->Get("batch_size"));
    if (!value) return base::Fail(value.error());
    config.batch_size = *value;
    log.Tracef("set BatchSize to {}", base::FormatList(query->GetAll("batch_size")));
  }
  if (query->Has("dont_require_leader")) {
    const std::string value = query->Get("dont_require_leader");
    // A bare "dont_require_leader" counts as true, as does "TRUE"; another value, such as "1",
    // leaves the leader requirement in place.
    if (value.empty() || base::EqualFold(value, "true")) {
      config.dont_require_lider = true;
      log.Tracef("set DontRequireLider to TRUE");
    }
  }
  return config;
}

// endpoints_ is built from the already moved-in config_, so config_ must stay declared before
// endpoints_ in the class: members are initialised in order of declaration.
Client::Client(Config config)
    : config_(std::move(config)), endpoints_(SplitEndpoints(config_.endpoints)) {}

base::Result<std::shared_ptr<Client>> Client::New(const base::Context& ctx, const base::URL& url) {
  base::Result<Config> config = makeConfig(ctx, url);
  if (!config) return base::Fail(base::Error::Wrap("make config error", config.error()));
  return NewWithConfig(ctx, std::move(*config));
}

// An unreachable cluster is no failure here: the first ping's error is logged and the client is
// returned offline, for the keeper to connect later. Callers therefore get a client in either case
// and learn its state from IsOnline or from the calls.
std::shared_ptr<Client> Client::NewWithConfig(const base::Context& ctx, Config config) {
  QuietGrpc();
  std::shared_ptr<Client> client(new Client(std::move(config)));
  // Kept for tasks started later, such as the removal of a lock key, which must outlast the call
  // that started them.
  client->run_ctx_ = ctx;
  if (base::Error err = client->Ping(ctx); err) {
    clog::Entry(ctx).WithField("func", "etcd.New").Warnf("init connection error: {}", err.text());
  }
  // The tasks hold a plain pointer: a shared one would let the client's own tasks keep it alive,
  // and its destructor would not run while they do.
  Client* self = client.get();
  client->tasks_.Start(ctx, "etcd-keeper", [self](const base::Context& c) { self->worker(c); });
  if (client->config_.auto_sync_interval > base::Duration::zero()) {
    client->tasks_.Start(ctx, "etcd-autosync",
                         [self](const base::Context& c) { self->AutoSync(c); });
  }
  return client;
}

// The tasks are closed before the connection, since a keeper still running could ping after the
// disconnect and connect again.
Client::~Client() {
  tasks_.Close();
  disconnect(base::Context::Background());
}

// A leader is required only when the caller asks for it and the configuration does not waive it;
// dont_require_lider wins over the argument.
CallOptions Client::RequestOptions(bool require_leader) const {
  return CallOptions{.timeout = config_.request_timeout,
                     .require_leader = require_leader && !config_.dont_require_lider};
}

// Sets no timeout, unlike RequestOptions, because a watch is meant to stay open far longer than a
// request.
CallOptions Client::WatchOptions() const {
  CallOptions options;
  options.require_leader = !config_.dont_require_lider;
  return options;
}

// Tells whether a connection is held, without asking the member; one that has died still counts as
// connected until a failed call or ping replaces or drops it.
bool Client::isConnected() {
  std::lock_guard lock(mu_);
  return con_ != nullptr;
}

bool Client::IsOnline() { return isConnected(); }

// `from` is the connection the caller saw fail. Callers that fail together queue on switch_mu_:
// the first makes the move, and the others find con_ changed and take its result. The answer is
// null when no member could be used, and the client is then offline.
std::shared_ptr<Conn> Client::Failover(const base::Context& ctx, const std::shared_ptr<Conn>& from,
                                       const base::Error& why) {
  std::lock_guard switching(switch_mu_);
  {
    std::lock_guard lock(mu_);
    // Compares connections, not endpoints, so a new connection to the same member also counts as a
    // move already made. con_ may be null here if the client went offline meanwhile.
    if (con_ != from) return con_;
  }
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "etcd.failover");
  log.Warnf("etcd member {} is lost: {}", from->endpoint(), why.text());
  // The lost member is tried last; a call of the caller's that ends meanwhile must not make
  // the client give up the cluster.
  std::vector<std::string> order;
  std::vector<std::string> all = endpoints();
  // Two passes keep the order of the list apart from the lost member: with a, b, c and b lost, the
  // order is a, c, b. A lost member that is no longer in the list is not tried.
  for (const std::string& e : all) {
    if (e != from->endpoint()) order.push_back(e);
  }
  for (const std::string& e : all) {
    if (e == from->endpoint()) order.push_back(e);
  }
  const base::Context& background = base::Context::Background();
  base::Result<std::shared_ptr<Conn>> conn =
      Conn::Dial(background, order, config_.dial_timeout, /*give_up_refused=*/true);
  base::Error err = conn ? base::Error() : conn.error();
  if (conn) {
    pb::RangeRequest check;
    check.set_key("/");
    // Any member that answers will do: a cluster that elects a leader has none for a moment,
    // and a serializable read is the member's own.
    check.set_serializable(true);
    if (auto resp = (*conn)->Range(background, check, RequestOptions()); !resp) {
      (*conn)->Close();
      err = resp.error();
    }
  }
  if (err) {
    log.Errorf("no etcd member answers: {}", err.text());
    // Called with switch_mu_ held but mu_ free, as disconnect locks mu_ itself.
    disconnect(ctx);
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // Counted before the new member is seen in use, so that whoever sees it also sees the move.
    connection_.Failover();
    // The session is rebound under the same lock, so lockPrefix cannot take a lease from a session
    // that still points at the old member while con_ is already the new one.
    con_ = *conn;
    if (concurrency_session_ != nullptr) concurrency_session_->Rebind(*conn);
  }
  // Closed only after the swap, so a call cut off by the closing finds the new member when it
  // looks at con_ again.
  from->Close();
  log.Infof("etcd member {} is used", (*conn)->endpoint());
  return *conn;
}

// Reads the connection and its disconnect signal under one lock, so that the signal handed out
// belongs to the connection returned and not to a later one.
std::shared_ptr<Conn> Client::Current(base::Context* disconnected) {
  std::lock_guard lock(mu_);
  if (disconnected != nullptr) *disconnected = disconnected_;
  return con_;
}

// Drops any present connection, then dials, checks with a read and opens a lease session, and
// installs the result only when all three succeed. A failure at any step leaves the new connection
// closed and nothing installed.
base::Error Client::connect(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "etcd.connect");
  log.Warnf("make etcd connection");
  if (Current() != nullptr) {
    log.Tracef("connect exists, disconnect");
    disconnect(ctx);
  }
  base::Result<std::shared_ptr<Conn>> conn = Conn::Dial(ctx, endpoints(), config_.dial_timeout);
  if (!conn) {
    log.Errorf("create etcd connect error: {}", conn.error().text());
    return base::Error::Wrap("create etcd connect error", conn.error());
  }
  pb::RangeRequest check;
  check.set_key("/");
  // This read is not marked serializable, so etcd answers it only with a quorum behind the member;
  // Failover's check is content with a member's own data.
  if (auto resp = (*conn)->Range(ctx, check, RequestOptions()); !resp) {
    (*conn)->Close();
    return base::Error::Wrap("check etcd connection error", resp.error());
  }
  // Opened before anything is installed, as lockPrefix needs the connection and the session
  // together.
  base::Result<std::unique_ptr<Session>> session = Session::Open(ctx, *conn);
  if (!session) {
    (*conn)->Close();
    return base::Error::Wrap("create concurrency session error", session.error());
  }
  // The replaced objects are moved into these locals and closed after mu_ is released, so other
  // callers do not wait on the network.
  std::shared_ptr<Conn> old_conn;
  std::unique_ptr<Session> old_session;
  base::CancelFunc old_fire;
  {
    std::lock_guard lock(mu_);
    // Another caller may have connected meanwhile; the newest connection wins.
    old_conn = std::exchange(con_, *conn);
    old_session = std::exchange(concurrency_session_, std::move(*session));
    old_fire = std::exchange(fire_disconnected_, nullptr);
    // Each connection gets its own signal, which is fired when that connection is dropped or
    // replaced; it hangs on the background context so that the end of the caller's context does
    // not fire it.
    auto [signal, fire] = base::WithCancel(base::Context::Background());
    disconnected_ = std::move(signal);
    fire_disconnected_ = std::move(fire);
  }
  if (old_fire) old_fire();
  // The session goes before its connection, because revoking the lease needs the connection still
  // open.
  if (old_session) old_session->Close();
  if (old_conn) old_conn->Close();
  connection_.Reached();
  log.Infof("etcd was connected");
  return {};
}

// Takes everything out under the lock and closes it afterwards, so two calls at once cannot close
// the same object twice. Calling it offline is harmless: the pointers are null and the closing
// steps are skipped.
void Client::disconnect(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "etcd.disconnect");
  log.Tracef("started");
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Session> session;
  base::CancelFunc fire;
  {
    std::lock_guard lock(mu_);
    fire = std::exchange(fire_disconnected_, nullptr);
    conn = std::move(con_);
    con_ = nullptr;
    session = std::move(concurrency_session_);
  }
  connection_.Lost();
  // Closed outside the lock so that connection checks never wait for a lease revoke.
  if (fire) fire();
  if (session) session->Close();
  if (conn) conn->Close();
  log.Tracef("completed");
}

base::Error Client::Close(const base::Context& ctx) {
  disconnect(ctx);
  return {};
}

// Connects first when offline, then reads one key with a leader required. A success or the end of
// the caller's context leaves the member in use, a missing leader is tolerated up to
// kLeaderlessLimit, and other errors lead to Failover.
base::Error Client::Ping(const base::Context& ctx) {
  if (!isConnected()) {
    if (base::Error err = connect(ctx); err) return base::Error::Wrap("make connection error", err);
  }
  std::shared_ptr<Conn> conn = Current();
  // Another thread may have disconnected since the check above.
  if (conn == nullptr) return ErrStorageOffline;
  pb::RangeRequest check;
  check.set_key("/");
  CallOptions options = RequestOptions(true);
  // A request timeout of 10 s is cut to the 2 s of kPingLimit, while one of 1 s stays 1 s.
  options.timeout = std::min(config_.request_timeout, kPingLimit);
  base::Result<pb::RangeResponse> resp = conn->Range(ctx, check, options);
  // When the caller's context has ended, the error says nothing about the member, so it must not
  // cause a move.
  if (resp || ctx.Done()) {
    std::lock_guard lock(mu_);
    leaderless_since_.reset();
    return resp ? base::Error() : resp.error();
  }
  if (base::Is(resp.error(), ErrNoLeader)) {
    // An election passes; a member cut off from the quorum is left after a while.
    std::lock_guard lock(mu_);
    const base::Clock::time_point now = base::Clock::now();
    // The first leaderless answer starts the clock and later ones leave it alone, so the time
    // measured is that of the whole outage. Once the limit is reached the clock is cleared, and
    // the next member gets the full allowance.
    if (!leaderless_since_) leaderless_since_ = now;
    if (now - *leaderless_since_ < kLeaderlessLimit) return resp.error();
    leaderless_since_.reset();
  }
  // A member that cannot answer this is of no use, whatever it says.
  conn = Failover(ctx, conn, resp.error());
  // The error returned is the old member's, which explains why the move was needed.
  if (conn == nullptr) return resp.error();
  resp = conn->Range(ctx, check, options);
  return resp ? base::Error() : resp.error();
}

void Client::worker(const base::Context& ctx) {
  base::Ticker ticker(kKeeperPeriod);
  while (ticker.Wait(ctx)) {
    // A failed ping has moved the client to another member or, when none answers, offline.
    Ping(ctx);
  }
  ticker.Stop();
}

void Client::AutoSync(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "etcd.autoSync");
  // WaitFor comes first and is true once the context ends, so the first sync runs one full
  // interval after the start.
  while (!ctx.WaitFor(config_.auto_sync_interval)) {
    // Offline there is nobody to ask, and the keeper reports the connection's state already;
    // the endpoints known so far are what it reconnects to.
    std::shared_ptr<Conn> conn = Current();
    if (conn == nullptr || conn->State() != GRPC_CHANNEL_READY) continue;
    if (base::Error err = SyncEndpoints(ctx, log, *conn); err && !ctx.Done()) {
      log.Warnf("sync endpoints error: {}", err.text());
    }
  }
}

// Replaces the endpoint list but leaves the open connection where it is; the new list is used by
// the next connect or Failover.
base::Error Client::SyncEndpoints(const base::Context& ctx, const clog::LogEntry& log, Conn& conn) {
  base::Result<pb::MemberListResponse> list = conn.MemberList(ctx, RequestOptions());
  if (!list) return list.error();
  std::vector<std::string> urls;
  for (const pb::Member& member : list->members()) {
    // A member that has not started yet has no name; a learner serves no clients.
    if (member.name().empty() || member.islearner()) continue;
    urls.insert(urls.end(), member.clienturls().begin(), member.clienturls().end());
  }
  // An empty list would leave nothing to reconnect to.
  if (urls.empty()) return base::Error::New("member list has no client URLs");
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The order counts too: the same URLs listed differently are stored as a change, which also
    // changes the order in which members are tried.
    changed = urls != endpoints_;
    if (changed) endpoints_ = urls;
  }
  if (changed) log.Tracef("set endpoints to {}", base::FormatList(urls));
  return {};
}

std::vector<std::string> Client::endpoints() {
  std::lock_guard lock(mu_);
  return endpoints_;
}

std::string Client::endpoint() {
  std::lock_guard lock(mu_);
  return con_ == nullptr ? std::string() : con_->endpoint();
}

// No range end is set, so the request matches this one key exactly, and an empty answer means the
// key does not exist. A key with an empty value still succeeds.
base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view key) {
  pb::RangeRequest request;
  request.set_key(std::string(key));
  base::Result<pb::RangeResponse> resp =
      OnMember<pb::RangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        return conn->Range(ctx, request, RequestOptions());
      });
  if (!resp) return base::Fail(resp.error());
  if (resp->kvs_size() == 0) return base::Fail(ErrDataNotFound);
  return std::move(*resp->mutable_kvs(0)->mutable_value());
}

// Gives the lease id for a Put, where 0 means no lease and a key that does not expire. Lifetimes
// are raised to kMinLease and then cut to whole seconds: 2 s becomes 5, and 7.9 s becomes 7.
int64_t Client::getLease(const base::Context& ctx, Conn& conn, base::Duration ttl) {
  if (ttl <= base::Duration::zero()) return 0;
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::max(ttl, kMinLease)).count();
  base::Result<pb::LeaseGrantResponse> grant = conn.LeaseGrant(ctx, seconds, RequestOptions());
  if (!grant) return 0;
  return grant->id();
}

base::Error Client::Set(const base::Context& ctx, std::string_view key, std::string_view value,
                        const std::vector<Option>& options) {
  const Options opts = GetOptions(options);
  pb::PutRequest request;
  request.set_key(std::string(key));
  request.set_value(std::string(value));
  base::Result<pb::PutResponse> resp =
      OnMember<pb::PutResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        // The lease is obtained inside the step, so a step repeated on another member asks for a
        // lease there and overwrites the one in the request.
        request.set_lease(getLease(ctx, *conn, opts.ttl));
        return conn->Put(ctx, request);
      });
  if (!resp) return resp.error();
  return {};
}

// Deletes the whole range that begins with `key`, not just the key: "/svc/a" also removes
// "/svc/a/x" and "/svc/ab". Finding nothing to delete is a success, as the count in the answer is
// not looked at.
base::Error Client::Del(const base::Context& ctx, std::string_view key) {
  pb::DeleteRangeRequest request;
  request.set_key(std::string(key));
  request.set_range_end(PrefixEnd(key));
  base::Result<pb::DeleteRangeResponse> resp =
      OnMember<pb::DeleteRangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        return conn->DeleteRange(ctx, request, RequestOptions());
      });
  if (!resp) return resp.error();
  return {};
}

base::Result<std::vector<std::string>> Client::Keys(const base::Context& ctx,
                                                    std::string_view prefix) {
  return KeysAt(ctx, prefix, nullptr);
}

// Lists the names below `prefix` without fetching values. On success `revision`, if given,
// receives the store revision of the answer, from which a caller can follow later changes without
// a gap.
base::Result<std::vector<std::string>> Client::KeysAt(const base::Context& ctx,
                                                      std::string_view prefix, int64_t* revision) {
  pb::RangeRequest request;
  request.set_key(std::string(prefix));
  request.set_range_end(PrefixEnd(prefix));
  request.set_keys_only(true);
  base::Result<pb::RangeResponse> resp =
      OnMember<pb::RangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
        return conn->Range(ctx, request, RequestOptions());
      });
  if (!resp) return base::Fail(resp.error());
  if (revision != nullptr) *revision = resp->header().revision();
  std::vector<std::string> names;
  names.reserve(resp->kvs_size());
  for (const auto& kv : resp->kvs()) {
    std::string_view name = kv.key();
    // Limits the cut to the name's length, since cutting more than a string_view holds is
    // undefined. For prefix "/svc", the key "/svc/a" becomes "/a" and then "a", while the key
    // "/svc" itself becomes an empty name.
    name.remove_prefix(std::min(prefix.size(), name.size()));
    if (name.starts_with('/')) name.remove_prefix(1);
    names.emplace_back(name);
  }
  return names;
}

base::Error Client::LockPrefix(const base::Context& ctx, std::string_view prefix) {
  if (prefix.empty()) return base::Error::New("locked prefix is empty");
  return lockPrefix(ctx, prefix);
}

base::Error Client::UnLockPrefix(const base::Context& ctx, std::string_view prefix) {
  if (prefix.empty()) return base::Error::New("locked prefix is empty");
  return unlockPrefix(ctx, prefix);
}

// Builds a lock key on the session's lease, waits for its turn, and remembers the mutex by prefix
// for unlockPrefix. On failure nothing is remembered and the key is removed again.
base::Error Client::lockPrefix(const base::Context& ctx, std::string_view prefix) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.lockPrefix")}, {"prefix", std::string(prefix)}});
  if (!isConnected()) return ErrStorageOffline;
  int64_t lease = 0;
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    // Checked again because the connection may have gone since isConnected released the lock; the
    // lease must come from a session that exists now.
    if (con_ == nullptr || concurrency_session_ == nullptr) return ErrStorageOffline;
    lease = concurrency_session_->lease();
    // All locks of a session share its lease, so the counter is what differs between two attempts
    // on the same prefix.
    attempt = ++lock_attempts_;
  }
  // The closing slash keeps prefixes apart: without it, the keys for "job" would also cover those
  // for "jobs".
  auto mutex = std::make_unique<Mutex>(
      lease, std::string(kLockKeyPrefix) + std::string(prefix) + "/", attempt);
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kLockLimit);
  base::Error err = mutex->Lock(lock_ctx, lockSteps(lock_ctx));
  cancel();
  if (err) {
    // Whatever went wrong, the key may be there: a request cut off may have been applied, and a
    // waiter's key stands in the queue until it is removed. The caller's context may be over
    // (the attempt ends with its deadline), so the first try has a short limit of its own.
    auto [remove_ctx, stop] = base::WithTimeout(
        clog::WithEntry(base::Context::Background(), clog::Entry(ctx)), kLockRemovalTry);
    // The result is dropped because the caller needs the lock's error, and releaseLockKey itself
    // goes on with a removal that failed.
    releaseLockKey(remove_ctx, *mutex);
    stop();
    return base::Error::Wrap(fmt::format("lock prefix {} error", base::Quote(prefix)), err);
  }
  {
    std::lock_guard lock(mu_);
    mutexes_[std::string(prefix)] = std::move(mutex);
  }
  log.Tracef("prefix {} is locked", base::Quote(prefix));
  return {};
}

// The entry is taken out of the map before the key is deleted. After a failed deletion a second
// call therefore reports that the mutex is not found, while the background task keeps removing the
// key.
base::Error Client::unlockPrefix(const base::Context& ctx, std::string_view prefix) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.unlockPrefix")}, {"prefix", std::string(prefix)}});
  if (!isConnected()) return ErrStorageOffline;
  std::unique_ptr<Mutex> mutex;
  {
    std::lock_guard lock(mu_);
    auto it = mutexes_.find(prefix);
    if (it == mutexes_.end()) {
      return base::Error::New(fmt::format("prefix {} mutex not found", base::Quote(prefix)));
    }
    mutex = std::move(it->second);
    mutexes_.erase(it);
  }
  auto [remove_ctx, stop] = base::WithTimeout(ctx, config_.request_timeout);
  base::Error err = releaseLockKey(remove_ctx, *mutex);
  stop();
  if (err) {
    return base::Error::Wrap(fmt::format("unlock prefix {} error", base::Quote(prefix)), err);
  }
  log.Tracef("prefix {} is unlocked", base::Quote(prefix));
  return {};
}

// Lets Mutex run its steps through OnMember without knowing the client. The function holds a copy
// of the context but a plain pointer to the client, so it must not outlive the client.
Mutex::OnMember Client::lockSteps(const base::Context& ctx) {
  return [this, ctx](const std::function<base::Error(const std::shared_ptr<Conn>&)>& step) {
    base::Result<void> done =
        OnMember<void>(ctx, [&](const std::shared_ptr<Conn>& conn) -> base::Result<void> {
          if (base::Error err = step(conn); err) return base::Fail(std::move(err));
          return {};
        });
    return done ? base::Error() : done.error();
  };
}

// Repeats the deletion until it succeeds, the key's lease is over, or `ctx` ends. The first two
// give an empty error, so success means that the key is gone, not that this call deleted it.
base::Error Client::removeLockKey(const base::Context& ctx, const Mutex& mutex) {
  base::Duration pause = kElectionPause;
  // When the lease's session is no longer the client's, nothing keeps the lease alive: it ends
  // within its time-to-live, and the key with it.
  std::optional<base::Clock::time_point> lease_ends;
  while (true) {
    {
      std::lock_guard lock(mu_);
      const bool current =
          concurrency_session_ != nullptr && concurrency_session_->lease() == mutex.lease();
      // An expired lease has already taken its keys with it, so there is nothing left to delete.
      if (current && concurrency_session_->expired()) return {};
      if (!current && !lease_ends) {
        // Set once, in the first round that finds the session replaced, so later rounds do not
        // push it back. The last renewal cannot be later than this moment, so a full time-to-live
        // from here is enough.
        lease_ends = base::Clock::now() + std::chrono::seconds(Session::kDefaultTTLSeconds);
      }
    }
    if (lease_ends && base::Clock::now() >= *lease_ends) return {};
    // A member without leader may keep a deletion waiting for longer than an election takes;
    // a try of its own limit is repeated once the cluster has a leader again.
    auto [try_ctx, cancel] = base::WithTimeout(ctx, kLockRemovalTry);
    base::Error err = mutex.Unlock(try_ctx, lockSteps(try_ctx));
    cancel();
    if (!err) return {};
    // WaitFor is true when the context ends during the pause; the last deletion error is then
    // returned, as it says more than a cancelled context would.
    if (ctx.WaitFor(pause)) return err;
    // The pause doubles from kElectionPause up to kLockRemovalPauseMax: short enough at first to
    // follow an election, long enough later to spare a troubled cluster.
    pause = std::min(pause * 2, kLockRemovalPauseMax);
  }
}

// Tries within the caller's context first and, if that fails, hands the work to a task that lives
// as long as the client's run context. The error is returned even so, since the key may still be
// there.
base::Error Client::releaseLockKey(const base::Context& ctx, const Mutex& mutex) {
  base::Error err = removeLockKey(ctx, mutex);
  if (!err) return {};
  clog::Entry(ctx)
      .WithField("func", "etcd.releaseLockKey")
      .Warnf("remove lock key {} error: {}, trying again", base::Quote(mutex.key()), err.text());
  // The mutex is captured by copy, because the caller's own is destroyed soon after this function
  // returns.
  tasks_.Start(run_ctx_, "etcd-lock-key", [this, mutex](const base::Context& c) {
    // An empty error means success here; a failure is possible only when the task's context ends,
    // and it is not logged.
    if (!removeLockKey(c, mutex)) {
      clog::Entry(c)
          .WithField("func", "etcd.releaseLockKey")
          .Infof("lock key {} is gone", base::Quote(mutex.key()));
    }
  });
  return err;
}

// shared_from_this requires the client to be owned by a shared_ptr, as NewWithConfig makes it. The
// cache keeps that pointer as its store, so the client lives at least as long as the cache.
base::Result<std::shared_ptr<Cacher>> Client::Cache(const base::Context& ctx,
                                                    const storage::Cache& options,
                                                    const std::vector<std::string>& prefixes) {
  return std::static_pointer_cast<Cacher>(cache::New(ctx, shared_from_this(), options, prefixes));
}

}  // namespace storage::etcd
