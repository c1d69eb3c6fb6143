/*
 * Runs Redis commands over a bounded pool of blocking connections, with retries, and follows the
 * master that Sentinel servers name. Do and DoPipeline hand their exchange to WithRetries, which
 * gets a connection through Attempt and Get; Get reuses an idle one or dials through DialMaster,
 * and Put takes it back or drops it. A generation number ties each connection to the master it was
 * dialled for: it advances when Master or WatchSwitches sees a new address, and Get and Put then
 * drop connections of an older generation. The lock mu guards pool and master state and is not
 * held while dialling or exchanging.
 */
#include "redis/client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "redis/client_impl.h"
#include "redis/conn.h"
#include "redis/subscriber_impl.h"

namespace redis {

// Attempt recognises this error and the next with base::Is and gives up at once instead of
// retrying.
const base::Error ErrClosed = base::Error::New("redis: client is closed");
const base::Error ErrPoolTimeout = base::Error::New("redis: connection pool timeout");

namespace {

bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// min << retry with jitter, kept within [min, max].
base::Duration RetryBackoff(int retry, base::Duration min, base::Duration max) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // With min 8 ms and retry 2 the span is 32 ms, so the wait falls between 8 ms and just under 40
  // ms. The cap of 30 bounds the shift.
  int64_t span = min.count() << std::min(retry, 30);
  // A min of zero gives an empty span, which the distribution below cannot take.
  if (span <= 0) return max;
  int64_t d = min.count() + std::uniform_int_distribution<int64_t>(0, span - 1)(rng);
  if (d > max.count() || d < min.count()) d = max.count();
  return base::Duration(d);
}

// The time-out of one exchange: the configured one, or less when the context ends sooner.
base::Duration IoTimeout(const base::Context& ctx, base::Duration configured) {
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return configured;
  auto left = std::chrono::duration_cast<base::Duration>(*deadline - base::Clock::now());
  // With 200 ms left and 3 s configured the result is 200 ms; a deadline already passed still
  // gives a positive time-out of 1 ms.
  return std::max(std::min(left, configured), base::Duration(std::chrono::milliseconds(1)));
}

}  // namespace

// Redis refuses a command with these replies instead of carrying it out, so Do may send it again
// without applying it twice.
bool IsTransientReply(const std::string& text) {
  return HasPrefix(text, "READONLY") || HasPrefix(text, "LOADING") ||
         HasPrefix(text, "MASTERDOWN") || HasPrefix(text, "TRYAGAIN");
}

base::Result<std::vector<std::string>> SplitEndpoints(std::string_view endpoints) {
  std::vector<std::string> parts;
  size_t start = 0;
  // "a:1,,b:2" gives "a:1", drops the empty part at 4 and takes "b:2" up to the end at 8; start
  // then becomes 9 and ends the loop. Blanks are not trimmed.
  while (start <= endpoints.size()) {
    size_t comma = endpoints.find(',', start);
    if (comma == std::string_view::npos) comma = endpoints.size();
    if (comma > start) parts.emplace_back(endpoints.substr(start, comma - start));
    start = comma + 1;
  }
  if (parts.empty()) return base::Fail(base::Error::New("redis: invalid endpoint"));
  return parts;
}

// The number of addresses alone selects Sentinel mode, so a single address is always treated as
// the server itself. hardware_concurrency may return 0, which counts as one processor and gives a
// pool of 10.
Client::Impl::Impl(const Options& opts)
    : options(opts),
      sentinel(opts.addrs.size() > 1),
      pool_size(opts.pool_size > 0
                    ? opts.pool_size
                    : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

// Lends a connection that the caller must hand back through Put, since `open` counts idle and lent
// connections as well as those being dialled. Waits when the pool is full.
base::Result<std::unique_ptr<internal::Conn>> Client::Impl::Get(const base::Context& ctx) {
  // Fixed once before the loop, so wake-ups that find nothing free do not extend the wait; with
  // the default read time-out it is 4 s in all.
  auto deadline = base::Clock::now() + options.read_timeout + std::chrono::seconds(1);
  // Wakes the waiters when the context ends, so that the loop sees ctx.Done(). The callback takes
  // mu, hence the registration before this thread locks it.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  while (true) {
    if (closed) return base::Fail(ErrClosed);
    if (ctx.Done()) return base::Fail(ctx.Err());
    while (!idle.empty()) {
      std::unique_ptr<internal::Conn> conn = std::move(idle.back());
      idle.pop_back();
      if (conn->generation == generation) return conn;
      --open;  // made for a master that is no longer the master
    }
    if (open < pool_size) break;
    // A time-out counts only if there is still neither a free slot nor an idle connection;
    // otherwise the loop goes round once more and uses what was freed.
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout && open >= pool_size &&
        idle.empty()) {
      return base::Fail(ErrPoolTimeout);
    }
  }
  // The slot is reserved before unlocking, so threads dialling at the same time cannot exceed
  // pool_size. A failed dial gives it back and wakes one waiter, which may then dial.
  ++open;
  lock.unlock();
  base::Result<std::unique_ptr<internal::Conn>> conn = DialMaster(ctx, options.read_timeout);
  if (!conn) {
    std::lock_guard relock(mu);
    --open;
    cv.notify_one();
  }
  return conn;
}

void Client::Impl::Put(std::unique_ptr<internal::Conn> conn, bool broken) {
  // Declared outside the locked block so that a dropped connection is destroyed after mu is
  // released.
  std::unique_ptr<internal::Conn> drop;
  {
    std::lock_guard lock(mu);
    if (broken || closed || conn->generation != generation) {
      drop = std::move(conn);
      --open;
    } else {
      idle.push_back(std::move(conn));
    }
    // Either branch leaves something for one waiter: an idle connection, or a free slot to dial
    // in.
    cv.notify_one();
  }
}

base::Result<std::pair<std::string, uint64_t>> Client::Impl::Master(const base::Context& ctx) {
  if (!sentinel) return std::make_pair(options.addrs.front(), uint64_t{1});
  {
    std::lock_guard lock(mu);
    if (master_known) return std::make_pair(master, generation);
  }
  // Only one thread at a time asks the Sentinel servers. Those that waited here check again and
  // take the answer just found; mu stays free meanwhile, so the pool can still be used.
  std::lock_guard resolving(resolve_mu);
  {
    std::lock_guard lock(mu);
    if (master_known) return std::make_pair(master, generation);
  }
  base::Error last;
  for (const std::string& addr : options.addrs) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto conn = internal::Conn::Dial(addr, options.dial_timeout, options.read_timeout);
    if (!conn) {
      last = conn.error();
      continue;
    }
    auto reply = (*conn)->Exec({"SENTINEL", "get-master-addr-by-name", options.master_name});
    if (!reply) {
      last = reply.error().error;
      continue;
    }
    // The expected answer is an array of host and port; anything else moves on to the next
    // Sentinel, with the reason kept in `last`.
    if (reply->type != Reply::Type::kArray || reply->elements.size() != 2) {
      last = base::Error::New(reply->IsError()
                                  ? fmt::format("redis: sentinel {}: {}", addr, reply->str)
                                  : fmt::format("redis: sentinel {} does not know the master {:?}",
                                                addr, options.master_name));
      continue;
    }
    std::string found = reply->elements[0].str + ":" + reply->elements[1].str;
    std::lock_guard lock(mu);
    // Connections made for the old address are dropped only when the master really moved.
    if (found != master) {
      master = found;
      ++generation;
    }
    master_known = true;
    // The watcher starts with the first master found, and once only. After Close has taken the
    // task away no new one may start, because nothing would stop it.
    if (!switches.running() && !closed) {
      switches = base::Task(base::Context::Background(), "redis-sentinel",
                            [this](const base::Context& c) { WatchSwitches(c); });
    }
    return std::make_pair(master, generation);
  }
  return base::Fail(base::Error::WithText(
      fmt::format("redis: no sentinel named the master {:?}: {}", options.master_name, last.text()),
      last));
}

// Listens to one Sentinel at a time for announced master changes, moving to the next address when
// the connection fails. This lets idle connections to the old master be dropped before a command
// fails on them.
void Client::Impl::WatchSwitches(const base::Context& ctx) {
  size_t next = 0;
  int failures = 0;
  while (!ctx.Done()) {
    const std::string& addr = options.addrs[next++ % options.addrs.size()];
    auto conn = internal::Conn::Dial(addr, options.dial_timeout, options.read_timeout);
    if (conn) {
      (*conn)->Append({"SUBSCRIBE", "+switch-master"});
      bool alive = (*conn)->Flush().has_value();
      while (alive && !ctx.Done()) {
        pollfd pfd{(*conn)->fd(), POLLIN, 0};
        // The wait is cut into 200 ms pieces so that the end of the context is noticed while no
        // message arrives.
        if (poll(&pfd, 1, 200) <= 0) continue;
        alive = (*conn)->ReadSome().has_value();
        while (alive) {
          auto reply = (*conn)->TakeBuffered();
          // No complete reply in the buffer means reading more; an error means the connection is
          // lost and ends the inner loops.
          if (!reply || !*reply) {
            alive = reply.has_value();
            break;
          }
          failures = 0;
          const Reply& r = **reply;
          // The confirmation of SUBSCRIBE is also an array of three, but its first element is not
          // "message", so it is skipped here.
          if (r.type != Reply::Type::kArray || r.elements.size() != 3 ||
              r.elements[0].str != "message") {
            continue;
          }
          // "<name> <old ip> <old port> <new ip> <new port>"
          std::vector<std::string> words;
          std::string_view text = r.elements[2].str;
          while (!text.empty()) {
            size_t blank = text.find(' ');
            words.emplace_back(text.substr(0, blank));
            text = blank == std::string_view::npos ? "" : text.substr(blank + 1);
          }
          // "master h1 6379 h2 6380" gives five words and the new address "h2:6380". Changes of
          // other masters watched by the same Sentinel are ignored.
          if (words.size() != 5 || words[0] != options.master_name) continue;
          std::lock_guard lock(mu);
          std::string moved = words[3] + ":" + words[4];
          if (moved != master) {
            master = moved;
            ++generation;
          }
          master_known = true;
        }
      }
    }
    // The first failure waits 50 to 100 ms; from the sixth retry on the span is 3.2 s, and the
    // wait is cut to at most 1 s.
    ctx.WaitFor(RetryBackoff(std::min(failures++, 6), std::chrono::milliseconds(50),
                             std::chrono::seconds(1)));
  }
}

// Makes the next Master call ask the Sentinel servers again. The address and generation stay, so
// an unchanged answer keeps the pooled connections valid. A late failure on a connection of an
// older generation does not discard a newer master.
void Client::Impl::ForgetMaster(uint64_t gen) {
  if (!sentinel) return;
  std::lock_guard lock(mu);
  if (gen == generation) master_known = false;
}

// Forgetting the master does not count as a move; only a different address advances the
// generation.
bool Client::Impl::MasterMovedSince(uint64_t gen) {
  std::lock_guard lock(mu);
  return gen != generation;
}

base::Result<std::unique_ptr<internal::Conn>> Client::Impl::DialMaster(const base::Context& ctx,
                                                                       base::Duration io_timeout) {
  auto target = Master(ctx);
  if (!target) return base::Fail(target.error());
  auto [addr, gen] = *target;
  auto conn = internal::Conn::Dial(addr, options.dial_timeout, io_timeout);
  if (!conn) {
    ForgetMaster(gen);
    return conn;
  }
  (*conn)->generation = gen;
  // A Sentinel can name a server that has been demoted or not yet promoted, so the server itself
  // is asked for its role before the connection is used.
  if (sentinel) {
    auto role = (*conn)->Exec({"ROLE"});
    if (!role) {
      ForgetMaster(gen);
      return base::Fail(role.error().error);
    }
    if (role->type != Reply::Type::kArray || role->elements.empty() ||
        role->elements[0].str != "master") {
      ForgetMaster(gen);
      return base::Fail(base::Error::New(fmt::format("redis: {} is not a master", addr)));
    }
  }
  return conn;
}

void Client::Impl::Register(const std::shared_ptr<Subscriber::Impl>& sub) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      // Entries are weak, so a subscriber may go away unannounced; clearing expired ones at each
      // registration keeps the list from growing.
      std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
      subscribers.push_back(sub);
      return;
    }
  }
  // Close has already collected its list by now and would miss this subscriber, so it is shut down
  // here, outside the lock.
  sub->Shutdown();
}

// State is moved out under mu and torn down after unlocking, because the watcher takes mu itself.
// Waiters in Get wake and return ErrClosed; connections still lent out are dropped when Put
// receives them.
void Client::Impl::Close() {
  std::vector<std::unique_ptr<internal::Conn>> drop;
  std::vector<std::shared_ptr<Subscriber::Impl>> subs;
  base::Task watcher;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    watcher = std::move(switches);
    drop.swap(idle);
    open -= static_cast<int>(drop.size());
    for (auto& w : subscribers) {
      if (auto s = w.lock()) subs.push_back(std::move(s));
    }
    subscribers.clear();
    cv.notify_all();
  }
  for (auto& s : subs) s->Shutdown();
  watcher.Stop();
}

// options_ is declared before impl_, so it is already filled when Impl is built from it.
Client::Client(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

Client::~Client() { impl_->Close(); }

std::shared_ptr<Client> Client::New(Options options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

bool Client::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void Client::Close() { impl_->Close(); }

base::Result<std::string> Client::MasterAddr(const base::Context& ctx) {
  auto target = impl_->Master(ctx);
  if (!target) return base::Fail(target.error());
  return target->first;
}

// One attempt's connection: after the back-off of a retry, a pooled connection; a failure to
// connect that another attempt may get past is kept in `last` and gives nullptr.
base::Result<std::unique_ptr<internal::Conn>> Client::Attempt(const base::Context& ctx, int attempt,
                                                              base::Error& last) {
  // The first attempt does not wait. The second passes retry 0, which with the defaults means 8 to
  // 16 ms.
  if (attempt > 0 && ctx.WaitFor(RetryBackoff(attempt - 1, options_.min_retry_backoff,
                                              options_.max_retry_backoff))) {
    return base::Fail(ctx.Err());
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto conn = impl_->Get(ctx);
  if (conn) return conn;
  if (base::Is(conn.error(), ErrClosed) || base::Is(conn.error(), ErrPoolTimeout) || ctx.Done()) {
    return base::Fail(conn.error());
  }
  last = conn.error();  // could not connect: maybe the master is moving
  return std::unique_ptr<internal::Conn>();
}

// The connection leaves the pool and the master is asked again. A time-out is final: the
// commands may have been carried out, and sending them again could apply them twice.
bool Client::DropFailed(std::unique_ptr<internal::Conn> conn, const internal::ConnError& failure,
                        base::Error& last) {
  // Read before the move below, which leaves conn empty.
  uint64_t gen = conn->generation;
  impl_->Put(std::move(conn), true);
  impl_->ForgetMaster(gen);
  last = failure.error;
  return failure.timeout;
}

template <typename T, typename Send, typename Take>
base::Result<T> Client::WithRetries(const base::Context& ctx, const Send& send, const Take& take) {
  base::Error last;
  // With max_retries 3 there are at most four attempts. An error from Attempt ends the call, while
  // a null connection uses up one attempt and goes on.
  for (int i = 0; i <= options_.max_retries; ++i) {
    auto conn = Attempt(ctx, i, last);
    if (!conn) return base::Fail(conn.error());
    if (*conn == nullptr) continue;
    (*conn)->SetTimeout(IoTimeout(ctx, options_.read_timeout));
    auto answer = send(**conn);
    if (!answer) {
      if (DropFailed(std::move(*conn), answer.error(), last)) return base::Fail(last);
      continue;
    }
    // `take` now owns the connection and must return it through Put on every path, or its slot in
    // the pool stays occupied.
    if (std::optional<base::Result<T>> result = take(std::move(*conn), *std::move(answer), last)) {
      return *std::move(result);
    }
  }
  return base::Fail(last);
}

base::Result<Reply> Client::Do(const base::Context& ctx, const std::vector<std::string>& args) {
  return WithRetries<Reply>(
      ctx, [&](internal::Conn& conn) { return conn.Exec(args); },
      [&](std::unique_ptr<internal::Conn> conn, Reply reply,
          base::Error& last) -> std::optional<base::Result<Reply>> {
        if (reply.IsError()) {
          if (IsTransientReply(reply.str)) {
            uint64_t gen = conn->generation;
            // The connection is dropped so that the next attempt does not get this one back. Only
            // READONLY suggests that the master has moved; the other transient replies keep the
            // known address.
            impl_->Put(std::move(conn), true);
            if (reply.str.starts_with("READONLY")) impl_->ForgetMaster(gen);
            last = base::Error::New(reply.str);
            return std::nullopt;
          }
          // An ordinary error reply leaves the connection in step with the server, so it goes back
          // to the pool.
          impl_->Put(std::move(conn), false);
          return base::Fail(base::Error::New(reply.str));
        }
        impl_->Put(std::move(conn), false);
        return reply;
      });
}

base::Result<std::vector<Reply>> Client::DoPipeline(
    const base::Context& ctx, const std::vector<std::vector<std::string>>& cmds) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // An empty pipeline succeeds without taking a connection, even on a closed client.
  if (cmds.empty()) return std::vector<Reply>{};
  return WithRetries<std::vector<Reply>>(
      ctx, [&](internal::Conn& conn) { return conn.ExecPipeline(cmds); },
      [&](std::unique_ptr<internal::Conn> conn, std::vector<Reply> replies,
          base::Error&) -> std::optional<base::Result<std::vector<Reply>>> {
        bool readonly = std::any_of(replies.begin(), replies.end(), [](const Reply& r) {
          return r.IsError() && r.str.starts_with("READONLY");
        });
        // The replies are still returned as they came; dropping the connection and forgetting the
        // master only help the next call reach the new one.
        if (readonly) impl_->ForgetMaster(conn->generation);
        impl_->Put(std::move(conn), readonly);
        return replies;
      });
}

}  // namespace redis
