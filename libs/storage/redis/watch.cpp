#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "clog/clog.h"
#include "redis/subscriber.h"
#include "storage/redis/client.h"

namespace storage::redis {
namespace {

// Redis publishes on this prefix plus the key, here for database 0 only; the message is the
// event's name, not the value.
constexpr std::string_view kKeyspaceChannel = "__keyspace@0__:";
// Keys read per round trip by the loader: each still has its own GET, sent together.
constexpr size_t kLoadBatch = 256;
// The pause before a load that failed starts over.
constexpr auto kLoadRetryPause = std::chrono::seconds(1);

// What a load has to know of the changes the worker queues while it runs. The load reads its
// values before it queues them, so a value it read may be older than a change the worker heard
// and queued meanwhile; queued after that change it would undo it (a deleted key would come
// back). A key changed since the load began is therefore left out of the load: the change
// carries a value at least as new.
//
// Thread-safety: the worker and the loader call it concurrently.
class LoadChanges {
 public:
  // A load begins: changes heard from now on win over it. Called by the worker before the
  // load starts, once the previous load has ended.
  void Begin() {
    std::lock_guard lock(mu_);
    running_ = true;
    changed_.clear();
  }
  // The load queued its last event.
  void End() {
    std::lock_guard lock(mu_);
    running_ = false;
    changed_.clear();
  }
  // The worker is about to queue a change of `key`.
  void Changed(const std::string& key) {
    std::lock_guard lock(mu_);
    if (running_) changed_.insert(key);
  }
  // Queues a loaded value unless its key changed since the load began; false when the queue
  // refused it. Changed waits while a loaded value is being queued, so a change is either seen
  // here or queued after the loaded value.
  bool SendLoaded(const base::Context& ctx, base::Channel<Event>& events, Event event) {
    std::lock_guard lock(mu_);
    if (changed_.contains(event.prefix)) return true;
    return events.Send(ctx, std::move(event));
  }

 private:
  std::mutex mu_;
  bool running_ = false;                     // guarded by mu_
  std::unordered_set<std::string> changed_;  // guarded by mu_: keys in path form
};

}  // namespace

struct Client::Watcher {
  explicit Watcher(clog::LogEntry log) : log(std::move(log)) {}

  std::string prefix;  // as the caller gave it
  std::string t;       // translated
  bool load_data = false;
  std::shared_ptr<base::Channel<PrefixCacheState>> state_ch;
  std::shared_ptr<base::Channel<Event>> events;
  clog::LogEntry log;
  LoadChanges changes;
};

base::Result<std::shared_ptr<base::Channel<Event>>> Client::RegisterWatcher(
    const base::Context& ctx, std::string_view prefix, const std::vector<Option>& options) {
  clog::LogEntry log = clog::Entry(ctx)
                           .WithField("func", "redis.RegisterWatcher")
                           .WithField("prefix", std::string(prefix));
  if (auto rdb = connect(); !rdb) return base::Fail(rdb.error());
  Options opts = GetOptions(options);
  auto watcher = std::make_shared<Watcher>(log);
  watcher->prefix = std::string(prefix);
  watcher->t = redisPrefix(prefix);
  watcher->load_data = opts.load_data;
  watcher->state_ch = opts.prefix_state_ch;
  watcher->events = std::make_shared<base::Channel<Event>>(kEventQueueCapacity);
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [](base::Task& task) { return !task.running(); });
  watchers_.emplace_back(ctx, "redis-watch",
                         [this, watcher](const base::Context& c) { WatchWorker(c, watcher); });
  return watcher->events;
}

void Client::WatchWorker(const base::Context& ctx, const std::shared_ptr<Watcher>& w) {
  const clog::LogEntry& log = w->log;
  const std::string pattern = std::string(kKeyspaceChannel) + w->t + "*";
  std::optional<::redis::Subscriber> sub;
  base::Task loader_task;
  bool subscribed = false;

  while (!subscribed && !ctx.Done()) {
    auto rdb = connect();
    if (!rdb) {
      ctx.WaitFor(std::chrono::seconds(1));
      continue;
    }
    if (!sub) {
      sub.emplace(*rdb, ctx);
      sub->PSubscribe({pattern});
    }
    std::optional<::redis::PubSubItem> first = sub->Receive(ctx);
    if (!first) {
      ctx.Wait();  // the client was closed: nothing more will come until the watch ends
      break;
    }
    switch (first->kind) {
      case ::redis::PubSubItem::Kind::kError:
        NoteExchange(first->error);
        // The subscriber connects again by itself, pausing between attempts.
        log.Errorf("subsribe prefix [{}] error: {}", w->t, first->error.text());
        continue;
      case ::redis::PubSubItem::Kind::kSubscription: log.Tracef("subscribe succeeded"); break;
      case ::redis::PubSubItem::Kind::kMessage: log.Tracef("received first message"); break;
      case ::redis::PubSubItem::Kind::kPong: log.Tracef("pong received"); break;
    }
    NoteExchange(base::Error());
    subscribed = true;
  }

  // Announces a load of the prefix and starts it; false when the watch ends meanwhile.
  const auto load = [&] {
    // What an earlier load still sends comes before the new announcement.
    loader_task.Stop();
    log.Tracef("loading all prefix data");
    if (!w->state_ch || !w->state_ch->Send(ctx, PrefixLoading)) return false;
    w->changes.Begin();
    loader_task =
        base::Task(ctx, "redis-load", [this, w](const base::Context& c) { Loader(c, w); });
    return true;
  };

  if (subscribed && !ctx.Done()) {
    log.Tracef("subsribe prefix [{}]", w->t);
    bool started = !w->load_data || load();
    // The subscriber tries again about once a second while the server is away: one warning
    // when the subscription is lost, one line when it is back.
    bool lost = false;
    while (started) {
      std::optional<::redis::PubSubItem> item = sub->Receive(ctx);
      if (!item) break;
      NoteExchange(item->error);
      if (item->kind == ::redis::PubSubItem::Kind::kError) {
        if (!lost) log.Warnf("subscription lost, subscribing again: {}", item->error.text());
        lost = true;
        continue;
      }
      if (lost) {
        log.Infof("subscription is back");
        lost = false;
      }
      // Every subscription after the first one was made on a new connection: what changed
      // while none was held was never published to this watcher, and a deleted key would stay
      // in the mirror. The prefix is loaded again, whether or not a loss was reported.
      if (item->kind == ::redis::PubSubItem::Kind::kSubscription &&
          item->confirmation == "psubscribe" && w->load_data) {
        log.Infof("subscribed again, loading the prefix again");
        if (!load()) break;
        continue;
      }
      if (item->kind != ::redis::PubSubItem::Kind::kMessage) continue;
      std::string_view k = item->channel;
      if (k.starts_with(kKeyspaceChannel)) k.remove_prefix(kKeyspaceChannel.size());
      std::string_view name = k;
      if (name.starts_with(w->t)) name.remove_prefix(w->t.size());
      log.Tracef("channel [{}] receive message [{}] pkey[{}] key[{}]", item->channel, item->payload,
                 k, name);
      Event event;
      event.prefix = storagePrefix(k);
      if (item->payload == "set") {
        base::Result<std::string> value = GetRaw(ctx, std::string(k));
        if (!value) {
          log.Errorf("get data error: {}", value.error().text());
          continue;
        }
        event.data = std::move(*value);
      } else if (item->payload == "del" || item->payload == "expired") {
        event.deleted = true;
      } else {
        continue;
      }
      if (w->load_data) w->changes.Changed(event.prefix);
      if (!w->events->Send(ctx, std::move(event))) break;
    }
  }

  sub.reset();
  loader_task.Stop();
  log.Warnf("worker closed");
  w->events->Close();
}

void Client::Loader(const base::Context& ctx, const std::shared_ptr<Watcher>& w) {
  struct Ended {
    LoadChanges& changes;
    ~Ended() { changes.End(); }
  } ended{w->changes};
  // A load that could not read every key is not reported as loaded: it starts over after a
  // pause, and the mirror meanwhile gets what it read (events of keys read twice are repeats).
  while (!LoadOnce(ctx, w)) {
    if (ctx.WaitFor(kLoadRetryPause)) return;
    w->log.Infof("loading prefix data again");
  }
  if (ctx.Done()) return;
  w->log.Tracef("data was loaded");
  if (w->state_ch) w->state_ch->Send(ctx, PrefixLoaded);
}

bool Client::LoadOnce(const base::Context& ctx, const std::shared_ptr<Watcher>& w) {
  const clog::LogEntry& log = w->log;
  base::Result<std::vector<std::string>> names = keys(ctx, w->t);
  if (!names) {
    log.Errorf("load prefix keys error: {}", names.error().text());
    return ctx.Done();
  }
  auto rdb = connect();
  if (!rdb) {
    log.Errorf("load prefix keys error: {}", rdb.error().text());
    return ctx.Done();
  }
  for (size_t begin = 0; begin < names->size(); begin += kLoadBatch) {
    if (ctx.Done()) return true;
    size_t end = std::min(names->size(), begin + kLoadBatch);
    std::vector<std::vector<std::string>> cmds;
    cmds.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) cmds.push_back({"GET", w->t + (*names)[i]});
    // Retried by the client as any command is; still failing, the round is over.
    auto replies = (*rdb)->DoPipeline(ctx, cmds);
    NoteExchange(replies);
    if (!replies) {
      if (ctx.Done()) return true;
      log.Errorf("load prefix keys error: {}", replies.error().text());
      return false;
    }
    for (size_t i = begin; i < end; ++i) {
      const std::string& s = (*names)[i];
      const ::redis::Reply& reply = (*replies)[i - begin];
      base::Error err;
      if (reply.IsError()) err = base::Error::New(reply.str);
      if (reply.IsNil()) err = ErrDataNotFound;
      if (!err) {
        Event event{.prefix = storagePrefix(w->t + s), .data = reply.str, .deleted = false};
        if (!w->changes.SendLoaded(ctx, *w->events, std::move(event))) return true;
        continue;
      }
      log.Errorf("get key [{}] error: {}", s, err.text());
    }
  }
  return true;
}

}  // namespace storage::redis
