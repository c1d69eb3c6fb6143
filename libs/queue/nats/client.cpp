/*
 * Implements the queue interface on a NATS connection. New has makeConfig turn the URL into a list
 * of options, folds them into Settings with Apply, copies those into the library's own options and
 * connects. From then on the library calls the static functions of Impl on its threads, passing a
 * pointer to the Impl or to one Subscription, so both live on the heap at a fixed address.
 * Shutdown has a fixed order: Close ends the connection and waits for those calls, and only then
 * does the destructor free the library's objects.
 */
#include "queue/nats/client.h"

#include <nats/nats.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <absl/strings/str_split.h>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/sync.h"
#include "clog/clog.h"

namespace queue::nats {

namespace {

// Bounds each single wait in Close, not their sum: with two subscriptions whose callbacks hang and
// a closed handler that hangs too, Close can take 30 seconds.
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr int64_t kFlushTimeoutMs = 10'000;

// The library's error for a failed call, with the detail it recorded for this thread when
// that says more than the status (its "(file:line): " prefix dropped).
base::Error StatusError(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* recorded = nats_GetLastError(&last);
  // The recorded error is that of an earlier failure on this thread and may belong to another
  // call, so it is used only when its status matches.
  if (last == status && recorded != nullptr) {
    std::string_view detail = recorded;
    if (detail.starts_with('(')) {
      // For example, "(conn.c:42): no route" becomes "no route"; a text without "): " is kept
      // whole.
      if (auto end = detail.find("): "); end != std::string_view::npos)
        detail.remove_prefix(end + 3);
    }
    if (!detail.empty() && detail != text) text += ": " + std::string(detail);
  }
  return base::Error::New("nats: " + text);
}

}  // namespace

base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url) {
  // The handlers below copy this entry, without the "func" field of log, because each of them sets
  // its own.
  clog::LogEntry entry = clog::Entry(ctx);
  clog::LogEntry log = entry.WithField("func", "nats.makeConfig");
  if (url.host.empty()) return base::Fail(base::Error::New("nats: invalid host"));
  log.Tracef("set host to [{}]", url.host);

  Config config;
  config.url = url.host;
  // The number shown in an option and the one its function sets are written separately and have to
  // agree: -1 twice here, 3000 milliseconds and 3 seconds in the next.
  config.options.push_back({"MaxReconnect", -1, [](Settings& s) { s.max_reconnect = -1; }});
  config.options.push_back(
      {"ReconnectWait", 3000, [](Settings& s) { s.reconnect_wait = std::chrono::seconds(3); }});
  // The entry is captured by value at both levels, since the inner function runs on a library
  // thread long after this call has returned.
  config.options.push_back({"DisconnectErrHandler", 0, [entry](Settings& s) {
                              s.handlers.disconnect_err = [entry](const std::string& reason) {
                                entry.WithField("func", "natshelper.DisconnectErrHandler")
                                    .Errorf("nats disconnected with reason: {}", reason);
                              };
                            }});
  // Set alongside the handler above; OnDisconnected calls just one of the two for each loss.
  config.options.push_back(
      {"DisconnectHandler", 0, [entry](Settings& s) {
         s.handlers.disconnect = [entry] {
           entry.WithField("func", "natshelper.DisconnectHandler").Errorf("nats disconnected");
         };
       }});
  config.options.push_back({"ReconnectHandler", 0, [entry](Settings& s) {
                              s.handlers.reconnect = [entry](const std::string& connected) {
                                entry.WithField("func", "natshelper.ReconnectHandler")
                                    .Warnf("nats reconnected to {}", connected);
                              };
                            }});
  config.options.push_back(
      {"ClosedHandler", 0, [entry](Settings& s) {
         s.handlers.closed = [entry] {
           entry.WithField("func", "natshelper.ClosedHandler").Errorf("connection closed");
         };
       }});

  auto query = url.QueryValues();
  if (!query) return base::Fail(query.error());
  if (query->Has("request_timeout")) {
    auto values = query->GetAll("request_timeout");
    // When the parameter is repeated, the first value counts, though the trace line lists them
    // all.
    auto timeout = base::ParseDuration(values.front());
    if (!timeout) return base::Fail(timeout.error());
    config.request_timeout = *timeout;
    log.Tracef("set RequestTimeout to {}", base::FormatList(values));
  }
  // The parameter's name is spelled as the parking's configurations have always written it.
  if (query->Has("reconect_buffer_size")) {
    auto values = query->GetAll("reconect_buffer_size");
    auto size = base::Atoi(values.front());
    if (!size) return base::Fail(size.error());
    // Any integer that parses is accepted here; the upper bound is checked in New, just before the
    // value is narrowed.
    int64_t bytes = *size;
    config.options.push_back(
        {"ReconnectBufSize", bytes, [bytes](Settings& s) { s.reconnect_buf_size = bytes; }});
    log.Tracef("set ReconnectBufSize to {}", base::FormatList(values));
  }
  return config;
}

Settings Apply(const std::vector<Option>& options) {
  Settings settings;
  // Later options win: two that set the same field leave the value of the second.
  for (const auto& option : options) option.apply(settings);
  return settings;
}

struct Client::Impl {
  // The library holds a pointer to this object as the closure of its callbacks. The list therefore
  // stores unique_ptrs, and can grow without moving the object itself.
  struct Subscription {
    natsSubscription* sub = nullptr;
    std::string topic;
    base::Context ctx;
    SubCallback callback;
    base::Signal complete;  // the library is done with the callback
  };

  static void OnDisconnected(natsConnection* con, void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    // One line per loss: with its cause when the library recorded one (a socket error, a stale
    // connection), otherwise the plain line (the server closed the connection, or we did).
    const char* text = nullptr;
    natsStatus status = natsConnection_GetLastError(con, &text);
    std::string reason = text != nullptr ? text : "";
    // A status without a text still yields a reason, through its generic name.
    if (reason.empty() && status != NATS_OK) reason = natsStatus_GetText(status);
    // With both handlers set, as makeConfig does, a known reason goes to disconnect_err and an
    // empty one to disconnect. With only disconnect_err set, an empty reason is replaced by the
    // library's text for a lost connection.
    if (impl->handlers.disconnect_err && (!reason.empty() || !impl->handlers.disconnect)) {
      impl->handlers.disconnect_err(
          reason.empty() ? natsStatus_GetText(NATS_CONNECTION_DISCONNECTED) : reason);
    } else if (impl->handlers.disconnect) {
      impl->handlers.disconnect();
    }
  }
  static void OnReconnected(natsConnection* con, void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    // Counted before the handler is looked at, so the statistics do not depend on one being set.
    impl->reconnects.fetch_add(1, std::memory_order_relaxed);
    if (!impl->handlers.reconnect) return;
    char url[512] = {0};
    // If the address cannot be read or does not fit, the handler still runs, with an empty text.
    if (natsConnection_GetConnectedUrl(con, url, sizeof(url)) != NATS_OK) url[0] = '\0';
    impl->handlers.reconnect(url);
  }
  static void OnClosed(natsConnection*, void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    if (impl->handlers.closed) impl->handlers.closed();
    // Fired last, because Close takes it as the sign that the closed handler has returned.
    // Anything that uses impl belongs before it.
    impl->closed_signal.Fire();
  }
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* sub = static_cast<Subscription*>(closure);
    Message message;
    message.topic = sub->topic;
    // The explicit length keeps zero bytes in the payload; a message without data leaves the
    // string empty.
    if (int n = natsMsg_GetDataLength(msg); n > 0) message.data.assign(natsMsg_GetData(msg), n);
    // The library gives the message to this function to free. The payload has been copied by now,
    // so it need not stay alive while the callback runs.
    natsMsg_Destroy(msg);
    sub->callback(sub->ctx, message);
  }
  // The library calls this after the last OnMessage of the subscription, which is what lets Close
  // wait for a callback still at work.
  static void OnComplete(void* closure) { static_cast<Subscription*>(closure)->complete.Fire(); }

  Handlers handlers;
  natsConnection* con = nullptr;
  std::atomic<uint64_t> publishes{0};
  std::atomic<uint64_t> publish_failures{0};
  std::atomic<uint64_t> reconnects{0};
  base::Signal closed_signal;
  std::mutex mu;
  // Goes from false to true once and never back: a closed client cannot be reopened.
  bool closed = false;                                       // guarded by mu
  std::vector<std::unique_ptr<Subscription>> subscriptions;  // guarded by mu
};

Client::Client(Config config, std::unique_ptr<Impl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}

Client::~Client() {
  Close();
  // Close waited until the library was done with the callbacks that point into this object.
  std::lock_guard lock(impl_->mu);
  // The library's subscriptions are freed before the connection they belong to. The Subscription
  // objects follow when impl_ itself is destroyed.
  for (auto& sub : impl_->subscriptions) natsSubscription_Destroy(sub->sub);
  natsConnection_Destroy(impl_->con);
}

base::Result<std::unique_ptr<Client>> Client::New(const base::Context& ctx, const base::URL& url) {
  auto config = makeConfig(ctx, url);
  if (!config) return base::Fail(config.error());
  Settings settings = Apply(config->options);
  // The library takes an int, and the cast below would turn 3,000,000,000 into a negative size.
  if (settings.reconnect_buf_size > INT_MAX) {
    return base::Fail(base::Error::New("nats: reconnect buffer size out of range"));
  }

  // Created before connecting, because its address is registered with the callbacks. Moving the
  // unique_ptr into the Client later leaves that address unchanged.
  auto impl = std::make_unique<Impl>();
  impl->handlers = settings.handlers;
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // The host part may name several servers of a cluster, separated by commas: the client gets
  // each of them and connects to any that answers.
  std::vector<std::string> servers = absl::StrSplit(config->url, ',', absl::SkipEmpty());
  // These pointers refer into servers, which is complete by now and must stay unchanged until the
  // library has read them. Empty parts were skipped, so "a:4222,,b:4222" gives two entries.
  std::vector<const char*> server_texts;
  for (const std::string& server : servers) server_texts.push_back(server.c_str());
  // Each step runs only while s is still NATS_OK, so the first failure skips the rest and reaches
  // the shared clean-up below.
  if (s == NATS_OK) {
    s = natsOptions_SetServers(opts, server_texts.data(), static_cast<int>(server_texts.size()));
  }
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, settings.max_reconnect);
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectWait(
        opts,
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.reconnect_wait).count());
  }
  if (s == NATS_OK)
    s = natsOptions_SetReconnectBufSize(opts, static_cast<int>(settings.reconnect_buf_size));
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &Impl::OnDisconnected, impl.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &Impl::OnReconnected, impl.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &Impl::OnClosed, impl.get());
  if (s == NATS_OK) s = natsConnection_Connect(&impl->con, opts);
  // The error text is built before the next library call, which could replace the detail recorded
  // for this thread.
  base::Error err = s == NATS_OK ? base::Error() : StatusError(s);
  // Freed on success as well, since the connection works with its own copy of the options.
  natsOptions_Destroy(opts);
  if (err) return base::Fail(err);
  return std::unique_ptr<Client>(new Client(std::move(*config), std::move(impl)));
}

base::Error Client::Close() {
  std::vector<Impl::Subscription*> subscriptions;
  {
    std::lock_guard lock(impl_->mu);
    // A second call returns at once, so the destructor adds no wait after an explicit Close.
    if (impl_->closed) return {};
    impl_->closed = true;
    // Only the pointers are taken under the lock; the waits below run without it, so a callback
    // that calls Subscribe gets an error instead of blocking on the mutex. The pointers stay valid
    // because nothing is removed from the list, and nothing is added once closed is set.
    for (auto& sub : impl_->subscriptions) subscriptions.push_back(sub.get());
  }
  natsConnection_Close(impl_->con);
  // Handlers and callbacks may still be running on the library's threads; wait for them so
  // that nothing they touch goes away under them.
  impl_->closed_signal.WaitFor(base::Context::Background(), kCloseWait);
  for (auto* sub : subscriptions) sub->complete.WaitFor(base::Context::Background(), kCloseWait);
  return {};
}

base::Error Client::Publish(const base::Context&, std::string_view topic, const Marshaler& value) {
  // Counted before anything can fail, so publishes includes the failures: 10 publishes with 2
  // failures mean 8 that the library accepted.
  impl_->publishes.fetch_add(1, std::memory_order_relaxed);
  const auto failed = [this](const base::Error& err) {
    impl_->publish_failures.fetch_add(1, std::memory_order_relaxed);
    return err;
  };
  auto data = value.MarshalJSON();
  if (!data) return failed(data.error());
  // The view need not end in a zero byte, which the library expects. The temporary string lives
  // until the call returns.
  natsStatus s = natsConnection_Publish(impl_->con, std::string(topic).c_str(), data->data(),
                                        static_cast<int>(data->size()));
  return s == NATS_OK ? base::Error() : failed(StatusError(s));
}

QueueStats Client::stats() const {
  QueueStats stats;
  // The counters are read one by one, so a publication running meanwhile may show in one and not
  // yet in another.
  stats.publishes = impl_->publishes.load(std::memory_order_relaxed);
  stats.publish_failures = impl_->publish_failures.load(std::memory_order_relaxed);
  stats.reconnects = impl_->reconnects.load(std::memory_order_relaxed);
  return stats;
}

base::Error Client::Subscribe(const base::Context& ctx, std::string_view topic,
                              SubCallback callback) {
  auto sub = std::make_unique<Impl::Subscription>();
  sub->topic = std::string(topic);
  sub->ctx = ctx;
  sub->callback = std::move(callback);
  // Held across the library calls, so that Close either finds this subscription in the list and
  // waits for it, or has set closed first and makes this call fail.
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return StatusError(NATS_CONNECTION_CLOSED);
  // A message can arrive before this call returns, which is why the topic, context and callback
  // are filled in beforehand.
  natsStatus s = natsConnection_Subscribe(&sub->sub, impl_->con, sub->topic.c_str(),
                                          &Impl::OnMessage, sub.get());
  if (s != NATS_OK) return StatusError(s);
  s = natsSubscription_SetOnCompleteCB(sub->sub, &Impl::OnComplete, sub.get());
  if (s != NATS_OK) {
    base::Error err = StatusError(s);
    natsSubscription_Unsubscribe(sub->sub);
    natsSubscription_Destroy(sub->sub);
    return err;
  }
  impl_->subscriptions.push_back(std::move(sub));
  return {};
}

base::Error Client::Flush() {
  // Makes a round trip to the server, which answers after handling what was sent before it.
  // Running out of time comes back as an error.
  natsStatus s = natsConnection_FlushTimeout(impl_->con, kFlushTimeoutMs);
  return s == NATS_OK ? base::Error() : StatusError(s);
}

}  // namespace queue::nats
