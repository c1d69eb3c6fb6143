/*
 * Reduces stored entries to counts, amounts, sizes and ages. Total runs Summarize on each entry
 * with the snapshot's own time, adds up the results, and derives its age last, from the oldest
 * receiving time found.
 */
#include "tools/outbox/summary.h"

#include <algorithm>

namespace tolldesk::tools::outbox {

namespace {

void TakeOlder(std::optional<base::Time>& oldest, const base::Time& t) {
  // A zero time was never stamped; it says nothing about how long the item waits.
  if (t.IsZero()) return;
  if (!oldest || t.Before(*oldest)) oldest = t;
}

// Clamped at zero: a receiving time later than `now`, as when two clocks differ, would otherwise
// give a negative age.
std::optional<base::Duration> AgeAt(const std::optional<base::Time>& since, const base::Time& now) {
  if (!since) return std::nullopt;
  return std::max(now.Sub(*since), base::Duration::zero());
}

}  // namespace

SessionSummary Summarize(const Entry& entry, const base::Time& now) {
  SessionSummary s;
  s.session = entry.session;
  s.bytes = entry.value.size();
  if (!entry.record) return s;
  s.decoded = true;
  s.payments = entry.record->payments.size();
  for (const auto& p : entry.record->payments) {
    s.payments_amount += p.amount;
    TakeOlder(s.oldest_received, p.date_receiving);
  }
  s.additions = entry.record->additions.size();
  for (const auto& a : entry.record->additions) {
    s.additions_amount += a.amount;
    TakeOlder(s.oldest_received, a.date_receiving);
  }
  s.age = AgeAt(s.oldest_received, now);
  return s;
}

Totals Total(const Snapshot& snapshot) {
  Totals t;
  for (const Entry& entry : snapshot.entries) {
    const SessionSummary s = Summarize(entry, snapshot.taken);
    // The sizes are taken before the decode test, so a value that does not decode still counts
    // towards them; past that test it adds nothing but its place in `undecodable`.
    t.record_bytes += s.bytes;
    t.largest_record_bytes = std::max(t.largest_record_bytes, s.bytes);
    if (!s.decoded) {
      ++t.undecodable;
      continue;
    }
    ++t.sessions;
    t.payments += s.payments;
    t.payments_amount += s.payments_amount;
    t.additions += s.additions;
    t.additions_amount += s.additions_amount;
    if (s.oldest_received) TakeOlder(t.oldest_received, *s.oldest_received);
  }
  t.age = AgeAt(t.oldest_received, snapshot.taken);
  return t;
}

}  // namespace tolldesk::tools::outbox
