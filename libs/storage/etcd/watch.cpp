// Prefix watching and loading of the etcd engine.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "base/strings.h"
#include "clog/clog.h"
#include "storage/etcd/client.h"

namespace storage::etcd {

namespace {

// How long a stop holds the watcher lock, so that the next watch starts on a settled stream.
constexpr base::Duration kStopSettle = std::chrono::seconds(1);

// Why etcd cancelled a watch, in the words etcd's own client uses.
std::string CancelError(const pb::WatchResponse& response) {
  if (response.compact_revision() != 0) {
    return "etcdserver: mvcc: required revision has been compacted";
  }
  const std::string& reason = response.cancel_reason();
  if (reason.empty()) return "etcdserver: mvcc: required revision is a future revision";
  if (reason.starts_with("etcdserver: ")) return reason;
  return "rpc error: code = FailedPrecondition desc = " + reason;
}

}  // namespace

// One RegisterWatcher call: its prefix, where it sends what it learns, and the state of its
// watch. Touched by the hub task only, apart from the load, which runs on a task of its own.
class Client::Watcher {
 public:
  Watcher(const base::Context& ctx, std::string prefix, Options options,
          std::shared_ptr<base::Channel<Event>> events)
      : ctx(ctx),
        prefix(std::move(prefix)),
        options(std::move(options)),
        events(std::move(events)),
        log(clog::Entry(ctx).WithFields(
            {{"func", std::string("etcd.RegisterWatcher")}, {"prefix", this->prefix}})) {}

  const base::Context ctx;  // the registration's: its end ends the watcher
  const std::string prefix;
  const Options options;
  const std::shared_ptr<base::Channel<Event>> events;
  const clog::LogEntry log;

  bool watching = false;
  int64_t watch_id = 0;       // of the current watch on the hub's stream; 0 while none
  int64_t next_revision = 0;  // where a resumed watch starts; 0 until the watch is confirmed
  base::Clock::time_point stall_at;
  base::Clock::time_point start_at;   // a stopped watch starts again no earlier
  base::Clock::time_point report_at;  // when waiting for the store is logged next
  base::Context watch_ctx;            // the current watch's; its end stops the load
  base::CancelFunc watch_cancel;
  base::Task load;
  std::atomic<bool> load_failed{false};
  // A loading watcher's watch is created once the load is done, from the revision after the
  // one the load read at: nothing is missed, and no change reaches the mirror before the load's
  // older value of the same key.
  bool awaiting_load = false;
  std::atomic<int64_t> loaded_at{0};  // the load's revision once it is done; 0 before
  base::CancelRegistration on_end;    // wakes the hub when `ctx` ends
};

// The one Watch stream of a client and the task that serves every watcher over it.
class Client::WatchHub {
 public:
  explicit WatchHub(Client* client) : client_(client) {}

  void Add(std::shared_ptr<Watcher> watcher) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(watcher));
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void Run(const base::Context& ctx);

 private:
  void TakeIncoming();
  // Opens the stream on the client's connection when there is one; true when it is open.
  bool Open(const base::Context& ctx);
  void Create(Watcher& w, int64_t start_revision);
  void Start(Watcher& w);
  void Load(Watcher& w, base::Clock::time_point started);
  void Stop(Watcher& w);
  void Finish(Watcher& w);
  void SendState(Watcher& w, PrefixCacheState state);
  void Handle(Watcher& w, const pb::WatchResponse& response);
  bool Deliver(Watcher& w, const pb::WatchResponse& response);
  // The stream broke: every watch resumes on the member the client uses now (after a pause
  // when the cluster has no leader), or, when no member answers, stops.
  void StreamEnded(const base::Context& ctx, const base::Error& why);
  base::Clock::time_point NextDeadline() const;

  Client* const client_;

  // What the stream's reader thread, new registrations and cancellations hand to the task.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;                         // guarded by mu_: the stream that counts
  std::deque<pb::WatchResponse> responses_;         // guarded by mu_
  bool stream_ended_ = false;                       // guarded by mu_
  base::Error stream_error_;                        // guarded by mu_: why it ended
  std::vector<std::shared_ptr<Watcher>> incoming_;  // guarded by mu_

  // Touched by the hub task only.
  std::unique_ptr<WatchStream> stream_;
  base::Clock::time_point reopen_at_;   // no new stream before
  base::Duration leaderless_pause_{0};  // grows while streams end for want of a leader
  base::Context disconnected_;          // the signal of the stream's connection
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::map<int64_t, Watcher*> by_id_;
  int64_t next_id_ = 1;
};

void Client::WatchHub::TakeIncoming() {
  std::vector<std::shared_ptr<Watcher>> added;
  {
    std::lock_guard lock(mu_);
    added.swap(incoming_);
  }
  for (std::shared_ptr<Watcher>& w : added) {
    w->on_end = w->ctx.OnCancel([this] { Wake(); });
    w->start_at = w->report_at = base::Clock::now();
    watchers_.push_back(std::move(w));
  }
}

bool Client::WatchHub::Open(const base::Context& ctx) {
  if (stream_ != nullptr) return true;
  if (base::Clock::now() < reopen_at_) return false;
  base::Context disconnected;
  std::shared_ptr<Conn> conn = client_->Current(&disconnected);
  if (conn == nullptr) return false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    responses_.clear();
    stream_ended_ = false;
  }
  by_id_.clear();
  disconnected_ = disconnected;
  stream_ = std::make_unique<WatchStream>(
      conn, ctx, client_->WatchOptions(),
      [this, generation](const pb::WatchResponse& response) {
        std::lock_guard lock(mu_);
        if (generation != generation_) return;
        responses_.push_back(response);
        cv_.notify_all();
      },
      [this, generation](const base::Error& err) {
        std::lock_guard lock(mu_);
        if (generation != generation_) return;
        stream_ended_ = true;
        stream_error_ = err;
        cv_.notify_all();
      });
  // The watches of a stream that broke go on from where they stood.
  size_t resumed = 0;
  for (const std::shared_ptr<Watcher>& w : watchers_) {
    if (!w->watching || w->awaiting_load) continue;
    if (w->next_revision == 0) {
      // Not confirmed yet: where it stood is unknown, so it starts over.
      Stop(*w);
      continue;
    }
    Create(*w, w->next_revision);
    ++resumed;
  }
  if (resumed > 0) {
    clog::Entry(ctx)
        .WithField("func", "etcd.RegisterWatcher")
        .Infof("{} watches resumed on etcd member {}", resumed, conn->endpoint());
  }
  return true;
}

void Client::WatchHub::Create(Watcher& w, int64_t start_revision) {
  w.watch_id = next_id_++;
  by_id_[w.watch_id] = &w;
  pb::WatchRequest request;
  pb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(w.prefix);
  create->set_range_end(PrefixEnd(w.prefix));
  create->set_progress_notify(true);
  create->set_watch_id(w.watch_id);
  create->set_start_revision(start_revision);
  stream_->Send(request);
  w.stall_at = base::Clock::now() + client_->config_.watch_stall_limit;
}

void Client::WatchHub::Start(Watcher& w) {
  if (w.load.running()) w.load.Join();
  w.load_failed.store(false);
  w.loaded_at.store(0);
  w.next_revision = 0;
  w.watching = true;
  auto [watch_ctx, cancel] = base::WithCancel(w.ctx);
  w.watch_ctx = watch_ctx;
  w.watch_cancel = cancel;
  w.log.Tracef("start watching prefix {}", base::Quote(w.prefix));
  w.awaiting_load = w.options.load_data;
  if (!w.awaiting_load) Create(w, 0);
  if (w.options.load_data) {
    w.stall_at = base::Clock::time_point::max();
    w.log.Tracef("start loading all prefix data");
    const base::Clock::time_point started = base::Clock::now();
    SendState(w, PrefixLoading);
    Watcher* self = &w;
    w.load = base::Task(watch_ctx, "etcd-load",
                        [this, self, started](const base::Context&) { Load(*self, started); });
  }
}

void Client::WatchHub::Load(Watcher& w, base::Clock::time_point started) {
  const base::Context& ctx = w.watch_ctx;
  int64_t revision = 0;
  if (base::Error err = client_->loadData(ctx, w.prefix, *w.events, &revision); err) {
    if (ctx.Done()) return;
    w.log.Errorf("load data error: {}", err.text());
    w.load_failed.store(true);
    Wake();
    return;
  }
  if (ctx.Done()) return;  // stopped meanwhile: the stop reports the prefix offline
  w.log.Tracef("data was loaded at {}", base::FormatDuration(base::Clock::now() - started));
  SendState(w, PrefixLoaded);
  w.loaded_at.store(revision);
  Wake();
}

void Client::WatchHub::SendState(Watcher& w, PrefixCacheState state) {
  if (!w.options.load_data || w.options.prefix_state_ch == nullptr) return;
  const base::Context& ctx = w.watch_ctx.Done() || !w.watching ? w.ctx : w.watch_ctx;
  if (!ctx.Done()) {
    w.options.prefix_state_ch->Send(ctx, state);
    return;
  }
  // The last state after the watcher's end still reaches a reader that is there to take it.
  auto [last, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  w.options.prefix_state_ch->Send(last, state);
  cancel();
}

void Client::WatchHub::Stop(Watcher& w) {
  w.log.Warnf("call stop watching");
  if (w.watch_id != 0) {
    by_id_.erase(w.watch_id);
    if (stream_ != nullptr) {
      pb::WatchRequest request;
      request.mutable_cancel_request()->set_watch_id(w.watch_id);
      stream_->Send(request);
    }
    w.watch_id = 0;
  }
  w.awaiting_load = false;
  if (w.watch_cancel) std::exchange(w.watch_cancel, nullptr)();
  // The load ends before the offline report, so that nothing of it follows the report.
  if (w.load.running()) w.load.Join();
  if (w.watching) {
    w.watching = false;
    SendState(w, PrefixOffline);
  }
  // The next watch of the prefix starts on a settled stream.
  w.start_at = base::Clock::now() + kStopSettle;
  w.log.Warnf("stop watching completed");
}

void Client::WatchHub::Finish(Watcher& w) {
  w.log.Warnf("exit due global context cancel");
  w.watching = true;  // the last state reaches the reader, as after any watch
  Stop(w);
  w.load.Stop();
  w.events->Close();
}

bool Client::WatchHub::Deliver(Watcher& w, const pb::WatchResponse& response) {
  for (const auto& ev : response.events()) {
    Event event;
    if (ev.type() == mvccpb::Event::PUT) {
      event.prefix = ev.kv().key();
      event.data = ev.kv().value();
    } else if (ev.type() == mvccpb::Event::DELETE) {
      event.prefix = ev.kv().key();
      event.deleted = true;
    } else {
      continue;
    }
    if (!w.events->Send(w.ctx, std::move(event))) return false;
    w.next_revision = ev.kv().mod_revision() + 1;
  }
  return true;
}

void Client::WatchHub::Handle(Watcher& w, const pb::WatchResponse& response) {
  w.stall_at = base::Clock::now() + client_->config_.watch_stall_limit;
  if (response.canceled()) {
    w.log.Errorf("get watch canceled event: {}", CancelError(response));
    Stop(w);
    return;
  }
  if (response.events_size() > 0) {
    Deliver(w, response);
    return;
  }
  const int64_t synced = response.header().revision() + 1;
  if (response.created()) {
    // The confirmation of the watch's creation is no progress report.
    if (w.next_revision == 0) w.next_revision = synced;
    return;
  }
  w.log.Warnf("receive progress notify");
  w.next_revision = std::max(w.next_revision, synced);
}

void Client::WatchHub::StreamEnded(const base::Context& ctx, const base::Error& why) {
  std::shared_ptr<Conn> lost = stream_->conn();
  stream_.reset();
  by_id_.clear();
  for (const std::shared_ptr<Watcher>& w : watchers_) w->watch_id = 0;
  if (ctx.Done()) return;
  if (base::Is(why, ErrNoLeader) && !disconnected_.Done()) {
    // An election, or a cluster that lost its quorum: the member is fine and a new stream
    // would end the same way. The keeper leaves a member that stays without leader.
    if (leaderless_pause_ == base::Duration::zero()) {
      clog::Entry(ctx)
          .WithField("func", "etcd.RegisterWatcher")
          .Warnf("etcd watching channel was closed: {}", why.text());
    }
    leaderless_pause_ =
        std::clamp<base::Duration>(leaderless_pause_ * 2, kElectionPause, std::chrono::seconds(2));
    reopen_at_ = base::Clock::now() + leaderless_pause_;
    return;
  }
  leaderless_pause_ = base::Duration::zero();
  if (client_->Failover(ctx, lost, why.ok() ? base::Error::New("watch stream closed") : why) !=
      nullptr) {
    return;  // the next round opens the stream on the new member and resumes the watches
  }
  for (const std::shared_ptr<Watcher>& w : watchers_) {
    if (!w->watching) continue;
    // The "\u0441" is a Cyrillic letter on purpose: the text must stay as it is, byte for byte.
    w->log.Errorf("receive dis\u0441onnect message");
    Stop(*w);
  }
}

base::Clock::time_point Client::WatchHub::NextDeadline() const {
  base::Clock::time_point next = base::Clock::now() + std::chrono::seconds(1);
  for (const std::shared_ptr<Watcher>& w : watchers_) {
    next = std::min(next, w->watching ? w->stall_at : std::max(w->start_at, w->report_at));
  }
  // Without a stream, a reconnection is noticed by looking.
  if (stream_ == nullptr) {
    next = std::min(next, std::max(reopen_at_, base::Clock::now() + kKeeperPeriod / 5));
  }
  return next;
}

void Client::WatchHub::Run(const base::Context& ctx) {
  base::CancelRegistration on_end = ctx.OnCancel([this] { Wake(); });
  while (!ctx.Done()) {
    TakeIncoming();
    // Watchers whose registration ended leave.
    for (size_t i = 0; i < watchers_.size();) {
      if (!watchers_[i]->ctx.Done()) {
        ++i;
        continue;
      }
      Finish(*watchers_[i]);
      watchers_.erase(watchers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const bool connected = Open(ctx);
    const base::Clock::time_point now = base::Clock::now();
    for (const std::shared_ptr<Watcher>& w : watchers_) {
      if (w->watching) {
        if (w->load_failed.load()) {
          Stop(*w);
        } else if (w->awaiting_load) {
          if (const int64_t at = w->loaded_at.load(); at > 0 && connected) {
            w->awaiting_load = false;
            w->next_revision = at + 1;
            Create(*w, w->next_revision);
          }
        } else if (now >= w->stall_at) {
          w->log.Errorf("etcd watching progress error");
          Stop(*w);
        }
        continue;
      }
      if (now < w->start_at) continue;
      if (connected) {
        Start(*w);
      } else if (now >= w->report_at) {
        w->log.Errorf("check watching error: {}", ErrStorageOffline.text());
        w->report_at = now + client_->config_.watch_retry_pause;
      }
    }

    std::deque<pb::WatchResponse> responses;
    bool ended = false;
    base::Error why;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, NextDeadline(), [&] {
        if (!responses_.empty() || stream_ended_ || !incoming_.empty() || ctx.Done()) return true;
        if (stream_ != nullptr && disconnected_.Done()) return true;
        for (const std::shared_ptr<Watcher>& w : watchers_) {
          if (w->ctx.Done() || (w->watching && w->load_failed.load())) return true;
          if (w->awaiting_load && w->loaded_at.load() > 0 && stream_ != nullptr) return true;
        }
        return false;
      });
      responses.swap(responses_);
      // Taken once: a flag left standing would end every later wait at once.
      ended = std::exchange(stream_ended_, false);
      why = stream_error_;
    }
    if (!responses.empty()) leaderless_pause_ = base::Duration::zero();
    for (const pb::WatchResponse& response : responses) {
      auto it = by_id_.find(response.watch_id());
      // A watch cancelled meanwhile, or a creation answered after its stop.
      if (it == by_id_.end()) continue;
      Handle(*it->second, response);
    }
    if (stream_ != nullptr && (ended || disconnected_.Done())) StreamEnded(ctx, why);
  }
  for (const std::shared_ptr<Watcher>& w : watchers_) Finish(*w);
  TakeIncoming();
  for (const std::shared_ptr<Watcher>& w : watchers_) w->events->Close();
  stream_.reset();
}

base::Result<std::shared_ptr<base::Channel<Event>>> Client::RegisterWatcher(
    const base::Context& ctx, std::string_view prefix, const std::vector<Option>& options) {
  auto events = std::make_shared<base::Channel<Event>>(kEventQueueCapacity);
  std::shared_ptr<WatchHub> hub;
  bool made = false;
  {
    std::lock_guard lock(mu_);
    if (watch_hub_ == nullptr) {
      watch_hub_ = std::make_shared<WatchHub>(this);
      made = true;
    }
    hub = watch_hub_;
  }
  if (made) tasks_.Start(run_ctx_, "etcd-watcher", [hub](const base::Context& c) { hub->Run(c); });
  hub->Add(std::make_shared<Watcher>(ctx, std::string(prefix), GetOptions(options), events));
  return events;
}

std::vector<std::pair<std::string, std::string>> BatchRanges(std::string_view prefix,
                                                             const std::vector<std::string>& names,
                                                             size_t batch) {
  std::vector<std::pair<std::string, std::string>> ranges;
  const size_t n = names.size();
  if (batch == 0) return ranges;
  for (size_t p = 0; p < n; p += batch) {
    const size_t e = p + batch;
    // The end of a range is not part of it: the last batch ends just past its last name.
    ranges.emplace_back(std::string(prefix) + names[p],
                        std::string(prefix) + (e < n ? names[e] : names[n - 1] + "Z"));
  }
  return ranges;
}

base::Error Client::loadData(const base::Context& ctx, std::string_view prefix,
                             base::Channel<Event>& events, int64_t* revision) {
  if (config_.batch_size > 0) {
    return loadDataWithBatch(ctx, config_.batch_size, prefix, events, revision);
  }
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.loadData")}, {"prefix", std::string(prefix)}});
  int64_t at = 0;
  base::Result<std::vector<std::string>> names = KeysAt(ctx, prefix, &at);
  if (!names) return base::Error::Wrap("load prefix keys error", names.error());
  log.Tracef("get {} keys", names->size());
  for (const std::string& name : *names) {
    if (ctx.Done()) return base::Error::Wrap("loading was interupted", ctx.Err());
    pb::RangeRequest request;
    request.set_key(std::string(prefix) + name);
    request.set_revision(at);
    base::Result<pb::RangeResponse> resp =
        OnMember<pb::RangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
          return conn->Range(ctx, request, RequestOptions());
        });
    if (!resp) {
      return base::Error::New(
          fmt::format("get key {} error: {}", base::Quote(name), resp.error().text()));
    }
    if (resp->kvs_size() == 0) continue;
    auto& kv = *resp->mutable_kvs(0);
    if (!events.Send(ctx,
                     Event{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), false})) {
      return base::Error::Wrap("loading was interupted", ctx.Err());
    }
  }
  if (revision != nullptr) *revision = at;
  return {};
}

base::Error Client::loadDataWithBatch(const base::Context& ctx, int64_t batch_size,
                                      std::string_view prefix, base::Channel<Event>& events,
                                      int64_t* revision) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.loadDataWithBatch")}, {"prefix", std::string(prefix)}});
  log.Tracef("started");
  struct Completed {
    clog::LogEntry& log;
    ~Completed() { log.Tracef("completed"); }
  } completed{log};

  const base::Clock::time_point started = base::Clock::now();
  int64_t at = 0;
  base::Result<std::vector<std::string>> names = KeysAt(ctx, prefix, &at);
  if (!names) return base::Error::Wrap("load prefix keys error", names.error());
  const size_t n = names->size();
  log.Tracef("found {} keys", n);
  size_t total = 0;
  for (auto& [from, to] : BatchRanges(prefix, *names, static_cast<size_t>(batch_size))) {
    if (Current() == nullptr) {
      return base::Error::Wrap("load batch error", base::Error::New("invalid etcd connection"));
    }
    pb::RangeRequest request;
    request.set_key(std::move(from));
    request.set_range_end(std::move(to));
    request.set_revision(at);
    base::Result<pb::RangeResponse> resp =
        OnMember<pb::RangeResponse>(ctx, [&](const std::shared_ptr<Conn>& conn) {
          return conn->Range(ctx, request, RequestOptions());
        });
    if (!resp) {
      return base::Error::Wrap("load batch error",
                               base::Error::Wrap("get range error", resp.error()));
    }
    for (auto& kv : *resp->mutable_kvs()) {
      if (!events.Send(
              ctx, Event{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), false})) {
        return base::Error::Wrap("loading was interupted", ctx.Err());
      }
      ++total;
    }
    if (total % 10000 == 0) {
      log.Tracef("loaded {} keys at {}", total,
                 base::FormatDuration(
                     std::chrono::round<std::chrono::milliseconds>(base::Clock::now() - started)));
    }
  }
  if (revision != nullptr) *revision = at;
  return {};
}

}  // namespace storage::etcd
