#include "tools/partner/show.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "tools/partner/latency.h"

namespace tolldesk::tools::partner {

namespace {

// A stored or received text as the terminal shows it, line breaks and tabs kept.
std::string Escaped(std::string_view text) {
  return base::EscapeUnprintable(text, /*keep_layout=*/true);
}

std::string Millis(base::Duration d) {
  return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(d).count());
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The most frequent reasons first, at most `limit`.
std::vector<std::pair<std::string, int>> TopReasons(const Tally& tally, size_t limit) {
  std::vector<std::pair<std::string, int>> reasons(tally.reasons.begin(), tally.reasons.end());
  // The map hands the reasons over in alphabetical order, and the stable sort keeps that order
  // among equal counts: a 2, b 5, c 2 comes out as b, a, c.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Only ever shortens; without the test, resize would fill a short list up with empty reasons.
  if (reasons.size() > limit) reasons.resize(limit);
  return reasons;
}

}  // namespace

std::string ShowRequest(const std::string& url, const Request& request,
                        std::string_view authorization) {
  std::string out =
      fmt::format("> POST {}{}\n> Content-Type: application/xml\n", Escaped(url), request.path);
  if (!authorization.empty()) {
    const std::string_view scheme = authorization.substr(0, authorization.find(' '));
    out += fmt::format("> Authorization: {} ***\n", Escaped(scheme));
  }
  std::string body = Escaped(Indented(request.body));
  if (!body.empty() && body.back() != '\n') body += '\n';
  return out + body;
}

// With a transport error only the latency and the error text are used; the answer's fields are not
// read.
std::string ShowAnswer(const Exchange& exchange) {
  if (exchange.error)
    return fmt::format("< no answer after {}: {}\n", Millis(exchange.latency),
                       exchange.error.text());
  std::string out = fmt::format("< {} ({})\n< Content-Type: {}\n", exchange.answer.status,
                                Millis(exchange.latency), Escaped(exchange.answer.content_type));
  std::string body = Escaped(Indented(exchange.answer.body));
  if (!body.empty() && body.back() != '\n') body += '\n';
  return out + body;
}

// Only success leaves the switch by a break and goes on to the table of facts; the other two
// outcomes return from inside it.
std::string ShowVerdict(Operation operation, const Verdict& verdict) {
  std::string out;
  switch (verdict.outcome) {
    case Outcome::kSuccess: out = fmt::format("{}: success\n", Name(operation)); break;
    case Outcome::kRefused:
      // The reason is all a refusal says; its other elements are left at their zero values.
      return fmt::format("{}: refused: {}\n", Name(operation), Escaped(verdict.error_info));
    case Outcome::kMalformed:
      out = fmt::format("{}: malformed answer\n", Name(operation));
      for (const std::string& problem : verdict.problems) out += "  - " + Escaped(problem) + "\n";
      return out;
  }
  // The longest name sets the column: with "Sum" and "ResultCode" the width is 10, and each value
  // starts after 2 + 10 + 2 = 14 characters.
  size_t width = 0;
  for (const auto& [name, value] : verdict.facts) width = std::max(width, name.size());
  for (const auto& [name, value] : verdict.facts) {
    out += fmt::format("  {:<{}}  {}\n", name, width, Escaped(value));
  }
  return out;
}

// done() includes requests that got no answer, so they count towards the rate: 50 done in 2 s show
// as 25.0/s. With no time elapsed the rate is 0.0, which avoids a division by zero.
std::string ProgressLine(const Tally& tally, int total) {
  const double seconds = Seconds(tally.elapsed);
  return fmt::format(
      "tolldesk-partner: {}/{} done: {} success, {} refused, {} malformed, {} no answer; {:.1f}/s",
      tally.done(), total, tally.success, tally.refused, tally.malformed, tally.failed,
      seconds > 0 ? tally.done() / seconds : 0.0);
}

// The count shown is what was finished, from the tally, while the number of connections comes from
// the plan, already capped by ParseOptions.
std::string ShowSummary(Operation operation, const LoadPlan& plan, const Tally& tally) {
  const double seconds = Seconds(tally.elapsed);
  std::string out =
      fmt::format("{} x {} over {} connection{} in {:.2f} s ({:.1f} requests/s)\n", Name(operation),
                  tally.done(), plan.concurrency, plan.concurrency == 1 ? "" : "s", seconds,
                  seconds > 0 ? tally.done() / seconds : 0.0);
  out += fmt::format("  success    {}\n  refused    {}\n  malformed  {}\n  no answer  {}\n",
                     tally.success, tally.refused, tally.malformed, tally.failed);
  const Latencies l = Summarize(tally.latencies);
  // When no exchange was answered there is nothing to take percentiles of, and the line is left
  // out.
  if (l.count > 0) {
    out += fmt::format("latency of {} answers: p50 {}  p90 {}  p99 {}  max {}\n", l.count,
                       Millis(l.p50), Millis(l.p90), Millis(l.p99), Millis(l.max));
  }
  if (!tally.reasons.empty()) {
    out += "most frequent reasons:\n";
    for (const auto& [reason, count] : TopReasons(tally, 5)) {
      out += fmt::format("  {:>6}  {}\n", count, Escaped(reason));
    }
  }
  return out;
}

}  // namespace tolldesk::tools::partner
