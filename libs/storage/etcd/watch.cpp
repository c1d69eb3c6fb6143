// Prefix watching and loading of the etcd engine.
#include <condition_variable>
#include <deque>
#include <exception>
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

// One RegisterWatcher call: owns the etcd watch of the moment and its load, and turns their
// output into events and prefix states.
class Client::Watcher {
 public:
  Watcher(Client* client, std::string prefix, Options options,
          std::shared_ptr<base::Channel<Event>> events)
      : client_(client),
        prefix_(std::move(prefix)),
        options_(std::move(options)),
        events_(std::move(events)) {}

  void Run(const base::Context& ctx);

 private:
  base::Error check(const base::Context& ctx, const clog::LogEntry& log);
  void stop(const base::Context& ctx, const clog::LogEntry& log);
  void sendState(const base::Context& ctx, PrefixCacheState state);
  void load(const base::Context& ctx, const clog::LogEntry& log, base::Clock::time_point started);
  // Delivers the events of one response; false when the context ended first.
  bool deliver(const base::Context& ctx, const pb::WatchResponse& response);

  Client* const client_;
  const std::string prefix_;
  const Options options_;
  const std::shared_ptr<base::Channel<Event>> events_;

  // The watcher lock: opening and stopping a watch.
  std::mutex watch_mu_;
  bool watching_ = false;                // guarded by watch_mu_
  base::Context watch_ctx_;              // guarded by watch_mu_
  base::CancelFunc watch_cancel_;        // guarded by watch_mu_
  base::Context disconnected_;           // guarded by watch_mu_: signal of the watch's connection
  std::unique_ptr<WatchStream> stream_;  // guarded by watch_mu_

  // What the stream's reader thread hands to the watcher task.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;                 // guarded by mu_: the stream that counts
  std::deque<pb::WatchResponse> responses_; // guarded by mu_
  bool stream_ended_ = false;               // guarded by mu_

  // Touched by the watcher task only.
  base::Clock::time_point stall_at_;
  base::Task load_;
};

bool Client::Watcher::deliver(const base::Context& ctx, const pb::WatchResponse& response) {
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
    if (!events_->Send(ctx, std::move(event))) return false;
  }
  return true;
}

void Client::Watcher::sendState(const base::Context& ctx, PrefixCacheState state) {
  if (!options_.load_data || options_.prefix_state_ch == nullptr) return;
  if (!ctx.Done()) {
    options_.prefix_state_ch->Send(ctx, state);
    return;
  }
  // The last state after the watcher's end still reaches a reader that is there to take it.
  auto [last, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  options_.prefix_state_ch->Send(last, state);
  cancel();
}

base::Error Client::Watcher::check(const base::Context& ctx, const clog::LogEntry& log) {
  std::lock_guard lock(watch_mu_);
  if (!client_->isConnected()) return ErrStorageOffline;
  if (watching_) return {};
  base::Context disconnected;
  std::shared_ptr<Conn> conn = client_->current(&disconnected);
  if (conn == nullptr) return ErrStorageOffline;

  stream_.reset();
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  uint64_t generation = 0;
  {
    std::lock_guard inbox(mu_);
    generation = ++generation_;
    responses_.clear();
    stream_ended_ = false;
  }
  pb::WatchCreateRequest request;
  request.set_key(prefix_);
  request.set_range_end(PrefixEnd(prefix_));
  request.set_progress_notify(true);
  stream_ = std::make_unique<WatchStream>(
      conn, watch_ctx, client_->watchOptions(), request,
      [this, generation](const pb::WatchResponse& response) {
        std::lock_guard inbox(mu_);
        if (generation != generation_) return;
        responses_.push_back(response);
        cv_.notify_all();
      },
      [this, generation](const base::Error&) {
        std::lock_guard inbox(mu_);
        if (generation != generation_) return;
        stream_ended_ = true;
        cv_.notify_all();
      });
  watch_ctx_ = watch_ctx;
  watch_cancel_ = cancel;
  disconnected_ = disconnected;
  watching_ = true;
  stall_at_ = base::Clock::now() + client_->config_.watch_stall_limit;
  log.Tracef("start watching prefix {}", base::Quote(prefix_));
  if (options_.load_data) {
    log.Tracef("start loading all prefix data");
    const base::Clock::time_point started = base::Clock::now();
    sendState(ctx, PrefixLoading);
    load_ = base::Task(ctx, "etcd-load", [this, log, started](const base::Context& c) {
      load(c, log, started);
    });
  }
  return {};
}

void Client::Watcher::load(const base::Context& ctx, const clog::LogEntry& log,
                           base::Clock::time_point started) {
  if (base::Error err = client_->loadData(ctx, prefix_, *events_); err) {
    log.Errorf("load data error: {}", err.text());
    stop(ctx, log);
    return;
  }
  log.Tracef("data was loaded at {}", base::FormatDuration(base::Clock::now() - started));
  sendState(ctx, PrefixLoaded);
}

void Client::Watcher::stop(const base::Context& ctx, const clog::LogEntry& log) {
  log.Warnf("call stop watching");
  {
    std::lock_guard lock(watch_mu_);
    watching_ = false;
    if (watch_cancel_) watch_cancel_();
    sendState(ctx, PrefixOffline);
    ctx.WaitFor(kStopSettle);
  }
  log.Warnf("stop watching completed");
}

void Client::Watcher::Run(const base::Context& ctx) {
  const clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.RegisterWatcher")}, {"prefix", prefix_}});
  stall_at_ = base::Clock::now() + client_->config_.watch_stall_limit;
  auto wake = [this] {
    std::lock_guard inbox(mu_);
    cv_.notify_all();
  };
  base::CancelRegistration on_end = ctx.OnCancel(wake);

  while (!ctx.Done()) {
    // A new watch (and load) waits until the load of the previous one is over.
    bool idle = false;
    {
      std::lock_guard lock(watch_mu_);
      idle = !watching_;
    }
    if (idle && load_.running()) load_.Join();

    base::Error err;
    try {
      err = check(ctx, log);
    } catch (const std::exception& e) {
      log.Errorf("recovered {}", e.what());
      err = base::Error::New(e.what());
    }
    if (err) {
      log.Errorf("check watching error: {}", err.text());
      ctx.WaitFor(client_->config_.watch_retry_pause);
      continue;
    }

    base::Context watch_ctx;
    base::Context disconnected;
    {
      std::lock_guard lock(watch_mu_);
      watch_ctx = watch_ctx_;
      disconnected = disconnected_;
    }
    base::CancelRegistration on_watch_end = watch_ctx.OnCancel(wake);
    base::CancelRegistration on_disconnect = disconnected.OnCancel(wake);

    // Serve this watch until something ends it.
    while (!ctx.Done()) {
      std::unique_lock inbox(mu_);
      cv_.wait_until(inbox, stall_at_, [&] {
        return !responses_.empty() || stream_ended_ || disconnected.Done() || watch_ctx.Done() ||
               ctx.Done();
      });
      if (ctx.Done()) break;
      if (!responses_.empty()) {
        pb::WatchResponse response = std::move(responses_.front());
        responses_.pop_front();
        inbox.unlock();
        stall_at_ = base::Clock::now() + client_->config_.watch_stall_limit;
        if (response.canceled()) {
          log.Errorf("get watch canceled event: {}", CancelError(response));
          stop(ctx, log);
          break;
        }
        if (response.events_size() > 0) {
          if (!deliver(ctx, response)) break;
          continue;
        }
        // The confirmation of the watch's creation is no progress report.
        if (!response.created()) log.Warnf("receive progress notify");
        continue;
      }
      if (stream_ended_) {
        inbox.unlock();
        log.Errorf("etcd watching channel was closed");
        stop(ctx, log);
        break;
      }
      inbox.unlock();
      if (disconnected.Done()) {
        log.Errorf("receive dis\u0441onnect message");
        stop(ctx, log);
        break;
      }
      if (watch_ctx.Done()) {
        log.Warnf("watching context was done");
        break;
      }
      if (base::Clock::now() >= stall_at_) {
        log.Errorf("etcd watching progress error");
        stall_at_ = base::Clock::now() + client_->config_.watch_stall_limit;
        stop(ctx, log);
        break;
      }
    }
  }

  log.Warnf("exit due global context cancel");
  stop(ctx, log);
  load_.Stop();
  {
    std::lock_guard lock(watch_mu_);
    stream_.reset();
  }
  events_->Close();
}

base::Result<std::shared_ptr<base::Channel<Event>>> Client::RegisterWatcher(
    const base::Context& ctx, std::string_view prefix, const std::vector<Option>& options) {
  auto events = std::make_shared<base::Channel<Event>>(kEventQueueCapacity);
  auto watcher = std::make_shared<Watcher>(this, std::string(prefix), GetOptions(options), events);
  tasks_.Start(ctx, "etcd-watcher", [watcher](const base::Context& c) { watcher->Run(c); });
  return events;
}

std::vector<std::pair<std::string, std::string>> batchRanges(std::string_view prefix,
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
                             base::Channel<Event>& events) {
  if (config_.batch_size > 0) return loadDataWithBatch(ctx, config_.batch_size, prefix, events);
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.loadData")}, {"prefix", std::string(prefix)}});
  base::Result<std::vector<std::string>> names = Keys(ctx, prefix);
  if (!names) return base::Error::Wrap("load prefix keys error", names.error());
  log.Tracef("get {} keys", names->size());
  for (const std::string& name : *names) {
    if (ctx.Done()) return base::Error::Wrap("loading was interupted", ctx.Err());
    std::string key = std::string(prefix) + name;
    base::Result<std::string> value = Get(ctx, key);
    if (!value) {
      if (base::Is(value.error(), ErrDataNotFound)) continue;  // gone meanwhile
      return base::Error::New(
          fmt::format("get key {} error: {}", base::Quote(name), value.error().text()));
    }
    if (!events.Send(ctx, Event{std::move(key), std::move(*value), false})) {
      return base::Error::Wrap("loading was interupted", ctx.Err());
    }
  }
  return {};
}

base::Error Client::loadDataWithBatch(const base::Context& ctx, int64_t batch_size,
                                      std::string_view prefix, base::Channel<Event>& events) {
  clog::LogEntry log = clog::Entry(ctx).WithFields(
      {{"func", std::string("etcd.loadDataWithBatch")}, {"prefix", std::string(prefix)}});
  log.Tracef("started");
  struct Completed {
    clog::LogEntry& log;
    ~Completed() { log.Tracef("completed"); }
  } completed{log};

  const base::Clock::time_point started = base::Clock::now();
  base::Result<std::vector<std::string>> names = Keys(ctx, prefix);
  if (!names) return base::Error::Wrap("load prefix keys error", names.error());
  const size_t n = names->size();
  log.Tracef("found {} keys", n);
  size_t total = 0;
  for (auto& [from, to] : batchRanges(prefix, *names, static_cast<size_t>(batch_size))) {
    std::shared_ptr<Conn> conn = current();
    if (conn == nullptr) {
      return base::Error::Wrap("load batch error", base::Error::New("invalid etcd connection"));
    }
    pb::RangeRequest request;
    request.set_key(std::move(from));
    request.set_range_end(std::move(to));
    base::Result<pb::RangeResponse> resp = conn->Range(ctx, request, requestOptions());
    if (!resp) {
      return base::Error::Wrap("load batch error",
                               base::Error::Wrap("get range error", resp.error()));
    }
    for (auto& kv : *resp->mutable_kvs()) {
      if (!events.Send(ctx, Event{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()),
                                  false})) {
        return base::Error::Wrap("loading was interupted", ctx.Err());
      }
      ++total;
    }
    if (total % 10000 == 0) {
      log.Tracef("loaded {} keys at {}", total,
                 base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                     base::Clock::now() - started)));
    }
  }
  return {};
}

}  // namespace storage::etcd
