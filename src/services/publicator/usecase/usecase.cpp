/*
 * Takes reports into the outbox and moves them from there to the stand service in the background.
 * Publish only saves; the Passes coroutine calls publishProcessor at each tick, which reads the
 * stored records and hands them one by one to publish. That cuts a record into parts, and
 * PublishPart sends a part's payments, then its additions, and only then deletes the part. Errors
 * come back as return values, while the kind of failure comes back through a pointer for
 * publishProcessor to count. Callers and the worker meet at the outbox and at the atomic counters.
 */
#include "services/publicator/usecase/usecase.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "clog/clog.h"

namespace tolldesk::publicator::usecase {

using domain::publicator::Data;

// The task's callback uses the other members through `this`, so they must be initialised before
// worker_. A zero interval is replaced here because Passes divides by interval_.
Usecase::Usecase(const base::Context& ctx, std::shared_ptr<domain::publicator::Outbox> outbox,
                 std::shared_ptr<domain::session::Usecase> session,
                 std::shared_ptr<domain::stand::Usecase> stand, base::Duration interval)
    : interval_(interval == base::Duration::zero() ? kDefaultPublishWorkerInterval : interval),
      outbox_(std::move(outbox)),
      session_(std::move(session)),
      stand_(std::move(stand)),
      worker_(ctx, "publicator", [this](const base::Context& task_ctx) { worker(task_ctx); }) {}

Usecase::~Usecase() { Stop(); }

void Usecase::Stop() { worker_.Stop(); }

std::shared_ptr<Usecase> New(const base::Context& ctx,
                             std::shared_ptr<domain::publicator::Outbox> outbox,
                             std::shared_ptr<domain::session::Usecase> session,
                             std::shared_ptr<domain::stand::Usecase> stand,
                             base::Duration interval) {
  return std::make_shared<Usecase>(ctx, std::move(outbox), std::move(session), std::move(stand),
                                   interval);
}

// Success means that the outbox took the data, not that it was delivered; later delivery errors do
// not reach this caller. Both arguments are references held across the wait, so they must live
// until the result has been awaited.
base::Async<base::Error> Usecase::Publish(const base::Context& ctx, const Data& data) {
  base::Error err = co_await outbox_->Save(data);
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "publicator.usecase.Publish");
  if (err) {
    log.Errorf("save session {} data for publishing error: {}", base::Quote(data.id), err.text());
    co_return err;
  }
  log.Infof("session {} data was saved for publishing", base::Quote(data.id));
  co_return base::Error{};
}

// Reads the whole outbox and filters by identifier, so the cost grows with everything that waits.
// A session with nothing waiting gives an empty list, not an error. Payments the stand service has
// just taken can still appear until their part is deleted.
base::Result<std::vector<domain::session::Payment>> Usecase::GetPayments(
    std::string_view session_id) {
  base::Result<std::vector<Data>> records = outbox_->Get();
  if (!records)
    return base::Fail(base::Error::Wrap("get unpublished sessions error", records.error()));
  std::vector<domain::session::Payment> payments;
  for (const Data& record : *records) {
    if (record.id != session_id) continue;
    payments.insert(payments.end(), record.payments.begin(), record.payments.end());
  }
  return payments;
}

// run() returns once Passes has ended, since nothing else keeps the io_context busy. The
// completion handler rethrows, so an exception from the coroutine leaves through run() on this
// thread instead of being lost.
void Usecase::worker(const base::Context& ctx) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, Passes(ctx), [](std::exception_ptr fault) {
    if (fault) std::rethrow_exception(fault);
  });
  ioc.run();
}

// The context is taken by value so that the coroutine frame owns a copy for as long as the loop
// runs.
base::Async<void> Usecase::Passes(base::Context ctx) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "publicator.usecase.worker");
  const auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the cancel callback and the handler it posts, so the timer outlives a cancellation
  // that arrives while the coroutine is ending. The cancel is posted because a steady_timer must
  // not be touched from two threads at once.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  // The end of the context ends the wait for the next tick; a pass in progress sees it itself.
  const base::CancelRegistration stop = ctx.OnCancel(
      [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  // Ticks fall every interval from the start. Ticks that fall due during a long pass do not pile
  // up: one pass follows at once, and the next tick is one interval after the last one due.
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    // Needed before the wait: a cancel handled during the last pass found no wait to end. A
    // context that ends after this check has its handler posted to this same thread, where it runs
    // once the wait has begun.
    if (ctx.Done()) co_return;
    if (std::chrono::steady_clock::now() < next) {
      timer->expires_at(next);
      // With redirect_error a cancelled wait resumes here instead of throwing; the code is not
      // read, because ctx.Done() decides whether to go on.
      boost::system::error_code ec;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ctx.Done()) co_return;
    }
    // The integer division skips the ticks already missed. With an interval of 10 s, a tick due at
    // 100 s and the time now 134 s, late is 34 s, the factor is 34 / 10 + 1 = 4, and the next tick
    // falls at 140 s. When the timer is on time the factor is 1.
    const auto late = std::chrono::steady_clock::now() - next;
    next += (late / interval_ + 1) * interval_;
    auto pass = publishProcessor(ctx);
    // A failed pass is logged and the loop goes on, so the next tick tries again.
    if (base::Error err = co_await std::move(pass); err)
      log.Errorf("publishing error: {}", err.text());
  }
}

// Goes by the start of the text, so it needs the stand client's error before words are put in
// front of it. "rpc error: code = Unavailable desc = x" gives kStandUnreachable, the same with
// NotFound gives kStandRefused, and text without the prefix gives kStandNotFound. The space after
// each name makes the whole name match.
DeliveryFailure StandFailure(const base::Error& err) {
  constexpr std::string_view kCallFailed = "rpc error: code = ";
  const std::string& text = err.text();
  if (!text.starts_with(kCallFailed)) return DeliveryFailure::kStandNotFound;
  const std::string_view code = std::string_view(text).substr(kCallFailed.size());
  // No answer came: nothing listened, the deadline passed, or the call was given up.
  for (std::string_view unanswered : {"Unavailable ", "DeadlineExceeded ", "Canceled "}) {
    if (code.starts_with(unanswered)) return DeliveryFailure::kStandUnreachable;
  }
  return DeliveryFailure::kStandRefused;
}

// The counters are loaded one by one, so a pass in progress may show in some and not yet in
// others. The total is summed from the loaded kinds and therefore always agrees with them.
DeliveryStats Usecase::delivery_stats() const {
  DeliveryStats stats;
  stats.passes = passes_.load(std::memory_order_relaxed);
  stats.sessions_delivered = sessions_delivered_.load(std::memory_order_relaxed);
  stats.payments_delivered = payments_delivered_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kDeliveryFailures; ++i) {
    stats.failures_by_kind[i] = failures_[i].load(std::memory_order_relaxed);
    stats.failures += stats.failures_by_kind[i];
  }
  return stats;
}

// Takes the earliest date_receiving over all sessions. A record with additions only counts as a
// session but has no say in the age, and without payments the age keeps its initial value.
base::Result<Waiting> Usecase::waiting() const {
  base::Result<std::vector<Data>> records = outbox_->Get();
  if (!records) return base::Fail(records.error());
  Waiting waiting;
  waiting.writes_refused = !outbox_->WriteRefusal().ok();
  std::optional<base::Time> oldest;
  for (const Data& record : *records) {
    ++waiting.sessions;
    waiting.payments += record.payments.size();
    for (const domain::session::Payment& p : record.payments) {
      if (!oldest || p.date_receiving.Sub(*oldest) < base::Duration::zero()) {
        oldest = p.date_receiving;
      }
    }
  }
  if (oldest) {
    // A receiving time ahead of this clock, say by 5 s, would give an age of -5 s; it is reported
    // as zero.
    waiting.oldest_payment_age = std::max(base::Time::Now().Sub(*oldest), base::Duration::zero());
  }
  return waiting;
}

// Runs one pass. An error is returned only when the pass could not start; a session that fails is
// logged and counted, and does not hold back the sessions after it.
base::Async<base::Error> Usecase::publishProcessor(const base::Context& ctx) {
  const clog::LogEntry log =
      clog::Entry(ctx).WithField("func", "publicator.usecase.publishProcessor");
  // Returned as an error, so Passes logs it at each tick while offline, unlike a refusal of
  // writes, which is reported once.
  if (session_->IsOfflineMode()) co_return base::Error::New("offline mode");
  // While the outbox refuses writes a delivery could not be removed, and the stand service
  // would get it again on every pass: nothing is delivered. Said once for each refusal.
  const auto outbox_refuses_writes = [&] {
    const base::Error refusal = outbox_->WriteRefusal();
    if (!refusal) {
      // Writes are taken again, so a later refusal is a new one and gets its own warning.
      refusal_reported_ = false;
      return false;
    }
    if (!refusal_reported_) {
      log.Warnf("no publishing while the outbox refuses writes: {}", refusal.text());
      refusal_reported_ = true;
    }
    return true;
  };
  if (outbox_refuses_writes()) co_return base::Error{};
  // A snapshot: reports saved from here on wait for the next pass.
  base::Result<std::vector<Data>> records = outbox_->Get();
  if (!records) co_return base::Error::Wrap("get published sessions list error", records.error());
  // Counted only once the records were read, so offline, refused and unreadable passes are left
  // out.
  passes_.fetch_add(1, std::memory_order_relaxed);
  for (const Data& record : *records) {
    // A refusal that begins during the pass ends it.
    if (outbox_refuses_writes()) break;
    // The error paths below overwrite this; the kind serves as an index into failures_, so its
    // values must stay below kDeliveryFailures.
    DeliveryFailure failure = DeliveryFailure::kStandRefused;
    auto publishing = publish(ctx, record, &failure);
    if (base::Error err = co_await std::move(publishing); err) {
      // A call cut short because the worker stops is no failure of the stand service's.
      if (!ctx.Done())
        failures_[static_cast<size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
      log.Errorf("session {} publishing error: {}", base::Quote(record.id), err.text());
      continue;
    }
    sessions_delivered_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return base::Error{};
}

namespace {

// What an item adds to the call that carries it, roughly: its texts and a bound for the rest.
constexpr size_t kItemOverhead = 128;
// With 72 bytes of text a payment counts as 200, so one call takes 15728 of them (3145600 of
// 3145728 bytes). A text field newly sent to the stand service has to be added here, or calls grow
// past the estimate.
size_t EncodedSize(const domain::session::Payment& p) {
  return kItemOverhead + p.session.size() + p.uin.size() + p.external_uin.size() + p.card.size() +
         p.rrn.size() + p.auth_code.size() + p.terminal.size() + p.terminal_session.size();
}
size_t EncodedSize(const domain::session::Addition& a) {
  return kItemOverhead + a.session.size() + a.uin.size() + a.name.size() + a.description.size() +
         a.terminal.size() + a.terminal_session.size() + a.service_data.size();
}

// Moves items from `from[*next]` on into `to` while the call stays within kMaxCallBytes (at
// least one). True when every item was taken.
template <typename T>
bool TakeUpToTheLimit(const std::vector<T>& from, size_t* next, std::vector<T>& to) {
  // Starts from zero for each list: payments and additions travel in separate calls, so each has
  // the full limit to itself.
  size_t bytes = 0;
  while (*next < from.size()) {
    const size_t size = EncodedSize(from[*next]);
    // The first item is taken whatever its size; otherwise an item over the limit would never
    // advance `*next` and the loop in publish would not end.
    if (!to.empty() && bytes + size > kMaxCallBytes) return false;
    bytes += size;
    to.push_back(from[(*next)++]);
  }
  return true;
}

}  // namespace

// Seven payments estimated at 1 MiB each and two small additions make three parts: 3 payments, 3
// payments, then 1 payment with both additions. An error ends the record at that part; the parts
// before it are already deleted, so the next pass starts with the rest.
base::Async<base::Error> Usecase::publish(const base::Context& ctx, const Data& data,
                                          DeliveryFailure* failure) {
  const clog::LogEntry log =
      clog::Entry(ctx).WithFields({{"func", "publicator.usecase.publish"}, {"session", data.id}});
  // The check spares building the whole text of the data when tracing is off.
  if (log.Enabled(clog::Level::kTrace)) {
    log.Tracef("publishing sesion {} data: {}", base::Quote(data.id), data.String());
  }
  size_t next_payment = 0;
  size_t next_addition = 0;
  // The body runs at least once, so a record with no items makes no call but is still passed to
  // DeleteDelivered.
  do {
    // Payments first, then additions once every payment is in a part.
    Data part{data.id, {}, {}};
    if (TakeUpToTheLimit(data.payments, &next_payment, part.payments)) {
      TakeUpToTheLimit(data.additions, &next_addition, part.additions);
    }
    auto publishing = PublishPart(ctx, part, failure);
    if (base::Error err = co_await std::move(publishing); err) co_return err;
  } while (next_payment < data.payments.size() || next_addition < data.additions.size());
  log.Tracef("session {} data was published", base::Quote(data.id));
  co_return base::Error{};
}

// Deleting comes last, so a failure in between leads to a repeated delivery rather than a lost
// one.
base::Async<base::Error> Usecase::PublishPart(const base::Context& ctx, const Data& part,
                                              DeliveryFailure* failure) {
  if (!part.payments.empty()) {
    auto update = updatePayments(ctx, part, failure);
    if (base::Error err = co_await std::move(update); err) {
      co_return base::Error::New("update payments error: " + err.text());
    }
  }
  if (!part.additions.empty()) {
    auto update = updateAdditions(ctx, part, failure);
    if (base::Error err = co_await std::move(update); err) {
      co_return base::Error::New("update additions error: " + err.text());
    }
  }
  // Only what this pass delivered: a report saved for the session meanwhile stays.
  auto removal = outbox_->DeleteDelivered(part);
  if (base::Error err = co_await std::move(removal); err) {
    *failure = DeliveryFailure::kOutbox;
    co_return base::Error::Wrap("delete published data error", err);
  }
  // Counted by part: the payments of a part taken in a pass whose later part fails are not
  // sent again, and would otherwise never be counted.
  payments_delivered_.fetch_add(part.payments.size(), std::memory_order_relaxed);
  co_return base::Error{};
}

base::Async<base::Error> Usecase::updatePayments(const base::Context& ctx, const Data& data,
                                                 DeliveryFailure* failure) {
  const clog::LogEntry log =
      clog::Entry(ctx).WithField("func", "publicator.usecase.updatePayments");
  // The call may refer to the part until it is awaited; publish keeps the part alive in its frame
  // during that time.
  auto call = stand_->AddPayments(ctx, data.id, data.payments);
  base::Result<base::Time> stop = co_await std::move(call);
  if (!stop) {
    *failure = StandFailure(stop.error());
    co_return base::Error::Wrap("add session " + base::Quote(data.id) + " payments error",
                                stop.error());
  }
  log.Infof("session {} payments were added, anticipated session time {}", base::Quote(data.id),
            base::Quote(stop->FormatRFC3339()));
  co_return base::Error{};
}

// A failure here keeps the whole part in the outbox, including payments that updatePayments has
// just delivered; they are sent again with the next pass.
base::Async<base::Error> Usecase::updateAdditions(const base::Context& ctx, const Data& data,
                                                  DeliveryFailure* failure) {
  const clog::LogEntry log =
      clog::Entry(ctx).WithField("func", "publicator.usecase.updateAdditions");
  auto call = stand_->AddAdditions(ctx, data.id, data.additions);
  if (base::Error err = co_await std::move(call); err) {
    *failure = StandFailure(err);
    co_return base::Error::Wrap("add session " + base::Quote(data.id) + " additions error", err);
  }
  log.Infof("session {} additions weren added", base::Quote(data.id));
  co_return base::Error{};
}

}  // namespace tolldesk::publicator::usecase
