/*
 * Runs one background task per subscriber that holds a Redis subscription open and turns what the
 * server pushes into queued items. Callers' threads only edit the wanted lists and the queued
 * commands under mu_, then write to an eventfd to get the task out of poll. Run dials, subscribes
 * everything wanted and hands the connection to Serve, which returns an error to ask for a new
 * connection or none when the subscriber is ending. Items reach Receive through a bounded queue
 * that Run closes last.
 */
#include "redis/subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "redis/client_impl.h"
#include "redis/subscriber_impl.h"

namespace redis {
namespace {

// An idle connection is asked for a PING after this long without traffic.
constexpr auto kHealthInterval = std::chrono::seconds(5);
// How long poll waits before the task looks at the health check again.
constexpr int kPollMillis = 500;

// The pause doubles per failure: 0 gives 8 ms, 3 gives 64 ms, 6 gives 512 ms, and 7 or more gives
// 1024 ms, cut to 1 s. Capping the exponent also keeps the shift from overflowing however long an
// outage lasts.
base::Duration ReconnectPause(int failures) {
  auto d = std::chrono::milliseconds(8) * (1LL << std::min(failures, 7));
  return std::min<base::Duration>(d, std::chrono::seconds(1));
}

// Yields nothing for a reply of an unknown shape, which Serve then skips. A PING may be answered
// by a plain status or by a "pong" array, so both become kPong.
std::optional<PubSubItem> ToItem(const Reply& reply) {
  PubSubItem item;
  if (reply.type == Reply::Type::kStatus && reply.str == "PONG") {
    item.kind = PubSubItem::Kind::kPong;
    return item;
  }
  if (reply.IsError()) {
    item.kind = PubSubItem::Kind::kError;
    item.error = base::Error::New(reply.str);
    return item;
  }
  if (reply.type != Reply::Type::kArray || reply.elements.empty()) return std::nullopt;
  const std::vector<Reply>& e = reply.elements;
  const std::string& kind = e[0].str;
  if (kind == "message" && e.size() == 3) {
    item.channel = e[1].str;
    item.payload = e[2].str;
  } else if (kind == "pmessage" && e.size() == 4) {
    item.pattern = e[1].str;
    item.channel = e[2].str;
    item.payload = e[3].str;
  } else if ((kind == "subscribe" || kind == "psubscribe" || kind == "unsubscribe" ||
              kind == "punsubscribe") &&
             e.size() == 3) {
    item.kind = PubSubItem::Kind::kSubscription;
    item.confirmation = kind;
    item.channel = e[1].str;
    item.count = e[2].integer;
  } else if (kind == "pong") {
    item.kind = PubSubItem::Kind::kPong;
  } else {
    return std::nullopt;
  }
  return item;
}

}  // namespace

Subscriber::Impl::Impl(std::shared_ptr<Client> client, size_t capacity)
    : client_(std::move(client)), queue_(capacity) {
  // Non-blocking, so that DrainWake returns at once when there is nothing to read.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Subscriber::Impl::~Impl() {
  Stop();
  // Closed only after Stop has joined the task, which polls this descriptor.
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Subscriber::Impl::Start(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  bool closed;
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    closed = closed_;
  }
  // Shutdown may have run before cancel_ was set and so had nothing to cancel; the task then
  // starts with a context already cancelled.
  if (closed) cancel();
  task_ = base::Task(child, "redis-sub", [this](const base::Context& c) { Run(c); });
}

void Subscriber::Impl::Shutdown() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  Wake();
}

void Subscriber::Impl::Stop() {
  Shutdown();
  task_.Stop();
}

base::Error Subscriber::Impl::Add(const char* command, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    std::vector<std::string>& list =
        std::string_view(command) == "SUBSCRIBE" ? channels_ : patterns_;
    // The names go into the list for later connections and into pending_ for the live one, under
    // one lock. Run copies the lists and clears pending_ under the same lock, so a name is either
    // in its copy or still pending, not lost between the two.
    list.insert(list.end(), names.begin(), names.end());
    std::vector<std::string> cmd{command};
    cmd.insert(cmd.end(), names.begin(), names.end());
    pending_.push_back(std::move(cmd));
  }
  Wake();
  return {};
}

// The eventfd keeps a count, so a wake sent before the task reaches poll still ends that poll, and
// several wakes collapse into one drain.
void Subscriber::Impl::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Subscriber::Impl::DrainWake() {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(wake_fd_, &value, sizeof value);
}

// A wake-up only makes the loop look at ctx again; the wait then goes on to the fixed deadline, so
// an Add does not cut it short. Its wake can be drained here because Run reads the lists afresh
// afterwards.
bool Subscriber::Impl::Pause(const base::Context& ctx, base::Duration d) {
  auto until = base::Clock::now() + d;
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
    if (left.count() <= 0) return true;
    pollfd pfd{wake_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) > 0) DrainWake();
  }
  return false;
}

bool Subscriber::Impl::Push(const base::Context& ctx, PubSubItem item) {
  return queue_.Send(ctx, std::move(item));
}

void Subscriber::Impl::Run(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] { Wake(); });
  int failures = 0;
  while (!ctx.Done()) {
    std::vector<std::string> channels, patterns;
    {
      std::lock_guard lock(mu_);
      channels = channels_;
      patterns = patterns_;
      pending_.clear();  // a new connection subscribes everything at once
    }
    if (channels.empty() && patterns.empty()) {
      pollfd pfd{wake_fd_, POLLIN, 0};
      if (poll(&pfd, 1, kPollMillis) > 0) DrainWake();
      continue;
    }
    base::Error err;
    auto conn = client_->impl_->DialMaster(ctx, client_->options().read_timeout);
    if (!conn) {
      err = conn.error();
    } else {
      if (!channels.empty()) {
        // The command word goes into the local copy only; channels_ keeps bare names for the next
        // connection.
        channels.insert(channels.begin(), "SUBSCRIBE");
        (*conn)->Append(channels);
      }
      if (!patterns.empty()) {
        patterns.insert(patterns.begin(), "PSUBSCRIBE");
        (*conn)->Append(patterns);
      }
      if (auto flushed = (*conn)->Flush(); !flushed) {
        err = flushed.error().error;
      } else {
        err = Serve(ctx, **conn, failures);
      }
    }
    // Serve gives no error only when the subscriber is ending.
    if (!err || ctx.Done()) break;
    PubSubItem item;
    item.kind = PubSubItem::Kind::kError;
    item.error = err;
    if (!Push(ctx, std::move(item))) break;
    // The count before the increment is used, so the first failure waits 8 ms.
    if (!Pause(ctx, ReconnectPause(failures++))) break;
  }
  // Lets Receive hand out what is left and then report the end.
  queue_.Close();
}

base::Error Subscriber::Impl::Serve(const base::Context& ctx, internal::Conn& conn, int& failures) {
  auto last_traffic = base::Clock::now();
  bool ping_out = false;
  base::Clock::time_point ping_sent{};
  const base::Duration answer_within = client_->options().read_timeout;
  while (!ctx.Done()) {
    std::vector<std::vector<std::string>> pending;
    {
      std::lock_guard lock(mu_);
      // Taken out by swap so that the network write happens without mu_, and Add does not wait for
      // it.
      pending.swap(pending_);
    }
    if (!pending.empty()) {
      for (const auto& cmd : pending) conn.Append(cmd);
      if (auto flushed = conn.Flush(); !flushed) return flushed.error().error;
    }
    // Replies already in the connection's buffer do not make the socket readable, so they are all
    // taken before poll.
    while (true) {
      auto reply = conn.TakeBuffered();
      if (!reply) return reply.error().error;
      if (!*reply) break;
      std::optional<PubSubItem> item = ToItem(**reply);
      if (!item) continue;
      // Reset by a confirmation rather than by connecting, so a server that accepts connections
      // but drops them early still meets growing pauses.
      if (item->kind == PubSubItem::Kind::kSubscription) failures = 0;
      if (!Push(ctx, std::move(*item))) return {};
    }
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, kPollMillis);
    if (n > 0 && (fds[1].revents & POLLIN)) DrainWake();
    // After a planned fail-over the old master runs on for a while and publishes nothing more
    // of what is written to the new one: the subscription moves as soon as the sentinels
    // announce the switch.
    if (client_->impl_->MasterMovedSince(conn.generation)) {
      return base::Error::New(fmt::format("redis: {}: the master moved", conn.addr()));
    }
    auto now = base::Clock::now();
    // Also true for a hang-up or socket error, which the read then reports.
    if (n > 0 && fds[0].revents != 0) {
      if (auto read = conn.ReadSome(); !read) return read.error().error;
      last_traffic = now;
      // Traffic of whatever kind proves the connection alive, not just the PING's answer.
      ping_out = false;
      continue;
    }
    if (ping_out) {
      if (now - ping_sent > answer_within) {
        return base::Error::New(fmt::format("redis: {}: no answer to PING", conn.addr()));
      }
    } else if (now - last_traffic > kHealthInterval) {
      conn.Append({"PING"});
      if (auto flushed = conn.Flush(); !flushed) return flushed.error().error;
      ping_sent = now;
      ping_out = true;
    }
  }
  return {};
}

Subscriber::Subscriber(std::shared_ptr<Client> client, const base::Context& ctx, size_t capacity)
    : impl_(std::make_shared<Impl>(client, capacity)) {
  // Registered before the start, so a client closing in between reaches Shutdown, and Start sees
  // closed_.
  client->impl_->Register(impl_);
  impl_->Start(ctx);
}

Subscriber::~Subscriber() { impl_->Stop(); }

base::Error Subscriber::Subscribe(const std::vector<std::string>& channels) {
  return impl_->Add("SUBSCRIBE", channels);
}

base::Error Subscriber::PSubscribe(const std::vector<std::string>& patterns) {
  return impl_->Add("PSUBSCRIBE", patterns);
}

std::optional<PubSubItem> Subscriber::Receive(const base::Context& ctx) {
  return impl_->queue().Receive(ctx);
}

void Subscriber::Close() { impl_->Stop(); }

}  // namespace redis
