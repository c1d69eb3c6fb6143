#include "tools/partner/load.h"

#include <utility>  // before asio: its awaitable header needs std::exchange

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/partner/answer.h"

namespace tolldesk::tools::partner {

namespace {

namespace asio = boost::asio;

// Distinct reasons kept by text; past this many, further ones are counted together.
constexpr size_t kMaxReasons = 50;

// Once 50 reasons are held, a new one goes under "(other reasons)", while known ones keep their
// own count.
void Note(Tally& tally, std::string reason) {
  if (tally.reasons.size() >= kMaxReasons && !tally.reasons.contains(reason))
    reason = "(other reasons)";
  ++tally.reasons[std::move(reason)];
}

void Count(Tally& tally, const Request& request, const Exchange& exchange) {
  if (exchange.error) {
    ++tally.failed;
    Note(tally, "no answer: " + exchange.error.text());
    return;
  }
  // Refused and malformed answers give a latency sample too; exchanges without an answer do not.
  tally.latencies.push_back(exchange.latency);
  const Verdict verdict = CheckAnswer(request.operation, exchange.answer, request.partner_id);
  switch (verdict.outcome) {
    case Outcome::kSuccess: ++tally.success; break;
    case Outcome::kRefused:
      ++tally.refused;
      Note(tally, "refused: " + verdict.error_info);
      break;
    case Outcome::kMalformed:
      ++tally.malformed;
      // One malformed answer can add several reasons, so their counts may exceed `malformed`.
      for (const std::string& problem : verdict.problems) Note(tally, "malformed: " + problem);
      break;
  }
}

}  // namespace

Tally RunLoad(const Gateway& gateway, const LoadPlan& plan,
              const std::function<Request(int number)>& make,
              const std::function<void(const Tally&)>& progress) {
  asio::io_context ioc;
  Tally tally;
  int next = 0;
  int running = plan.concurrency;
  asio::steady_timer ticker(ioc);
  const auto started = std::chrono::steady_clock::now();

  const auto connection = [&]() -> base::Async<void> {
    Connection conn(ioc.get_executor(), gateway, plan.timeout);
    while (next < plan.repeat) {
      const Request request = make(++next);
      ++tally.sent;
      auto post = conn.Post(request.path, request.body);
      const Exchange exchange = co_await std::move(post);
      Count(tally, request, exchange);
    }
    if (--running == 0) ticker.cancel();
  };
  const auto reporter = [&]() -> base::Async<void> {
    while (running > 0) {
      ticker.expires_after(plan.progress_every);
      boost::system::error_code ec;
      auto wait = ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(wait);
      if (running == 0) break;
      tally.elapsed = std::chrono::steady_clock::now() - started;
      progress(tally);
    }
  };
  for (int i = 0; i < plan.concurrency; ++i) asio::co_spawn(ioc, connection, asio::detached);
  asio::co_spawn(ioc, reporter, asio::detached);
  ioc.run();
  tally.elapsed = std::chrono::steady_clock::now() - started;
  return tally;
}

Exchange ExchangeOnce(const Gateway& gateway, const Request& request, base::Duration timeout) {
  asio::io_context ioc;
  Exchange out;
  const auto exchange = [&]() -> base::Async<void> {
    Connection conn(ioc.get_executor(), gateway, timeout);
    auto post = conn.Post(request.path, request.body);
    out = co_await std::move(post);
  };
  asio::co_spawn(ioc, exchange, asio::detached);
  ioc.run();
  return out;
}

}  // namespace tolldesk::tools::partner
