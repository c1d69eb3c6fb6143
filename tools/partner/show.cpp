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

std::string Millis(base::Duration d) {
  return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(d).count());
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The most frequent reasons first, at most `limit`.
std::vector<std::pair<std::string, int>> TopReasons(const Tally& tally, size_t limit) {
  std::vector<std::pair<std::string, int>> reasons(tally.reasons.begin(), tally.reasons.end());
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (reasons.size() > limit) reasons.resize(limit);
  return reasons;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t width = 0;
    const char32_t rune = base::DecodeRune(text, &width);
    if (rune == U'\uFFFD' && width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (rune != U'\n' && rune != U'\t' && !base::IsPrint(rune)) {
      out += rune < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(rune))
                         : fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string ShowRequest(const std::string& url, const Request& request) {
  std::string out =
      fmt::format("> POST {}{}\n> Content-Type: application/xml\n", ForTerminal(url), request.path);
  std::string body = ForTerminal(Indented(request.body));
  if (!body.empty() && body.back() != '\n') body += '\n';
  return out + body;
}

std::string ShowAnswer(const Exchange& exchange) {
  if (exchange.error)
    return fmt::format("< no answer after {}: {}\n", Millis(exchange.latency), exchange.error.text());
  std::string out = fmt::format("< {} ({})\n< Content-Type: {}\n", exchange.answer.status,
                                Millis(exchange.latency), ForTerminal(exchange.answer.content_type));
  std::string body = ForTerminal(Indented(exchange.answer.body));
  if (!body.empty() && body.back() != '\n') body += '\n';
  return out + body;
}

std::string ShowVerdict(Operation operation, const Verdict& verdict) {
  std::string out;
  switch (verdict.outcome) {
    case Outcome::kSuccess:
      out = fmt::format("{}: success\n", Name(operation));
      break;
    case Outcome::kRefused:
      // The reason is all a refusal says; its other elements are left at their zero values.
      return fmt::format("{}: refused: {}\n", Name(operation), ForTerminal(verdict.error_info));
    case Outcome::kMalformed:
      out = fmt::format("{}: malformed answer\n", Name(operation));
      for (const std::string& problem : verdict.problems) out += "  - " + ForTerminal(problem) + "\n";
      return out;
  }
  size_t width = 0;
  for (const auto& [name, value] : verdict.facts) width = std::max(width, name.size());
  for (const auto& [name, value] : verdict.facts) {
    out += fmt::format("  {:<{}}  {}\n", name, width, ForTerminal(value));
  }
  return out;
}

std::string ProgressLine(const Tally& tally, int total) {
  const double seconds = Seconds(tally.elapsed);
  return fmt::format(
      "tolldesk-partner: {}/{} done: {} success, {} refused, {} malformed, {} no answer; {:.1f}/s",
      tally.done(), total, tally.success, tally.refused, tally.malformed, tally.failed,
      seconds > 0 ? tally.done() / seconds : 0.0);
}

std::string ShowSummary(Operation operation, const LoadPlan& plan, const Tally& tally) {
  const double seconds = Seconds(tally.elapsed);
  std::string out =
      fmt::format("{} x {} over {} connection{} in {:.2f} s ({:.1f} requests/s)\n", Name(operation),
                  tally.done(), plan.concurrency, plan.concurrency == 1 ? "" : "s", seconds,
                  seconds > 0 ? tally.done() / seconds : 0.0);
  out += fmt::format("  success    {}\n  refused    {}\n  malformed  {}\n  no answer  {}\n", tally.success,
                     tally.refused, tally.malformed, tally.failed);
  const Latencies l = Summarize(tally.latencies);
  if (l.count > 0) {
    out += fmt::format("latency of {} answers: p50 {}  p90 {}  p99 {}  max {}\n", l.count, Millis(l.p50),
                       Millis(l.p90), Millis(l.p99), Millis(l.max));
  }
  if (!tally.reasons.empty()) {
    out += "most frequent reasons:\n";
    for (const auto& [reason, count] : TopReasons(tally, 5)) {
      out += fmt::format("  {:>6}  {}\n", count, ForTerminal(reason));
    }
  }
  return out;
}

}  // namespace tolldesk::tools::partner
