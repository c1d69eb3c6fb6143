// What an outbox snapshot amounts to: per session and over the whole file, how many payments
// and additions wait, for how much, since when, and how many bytes they take.
//
// Ages count from when the service took a payment or addition from a partner (its receiving
// time), as the service's own "oldest payment" metric does.
//
// Thread-safety: plain values and functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "tools/outbox/snapshot.h"

namespace tolldesk::tools::outbox {

// What waits, in one session or over the whole file.
struct Waiting {
  size_t payments = 0;
  uint64_t payments_amount = 0;
  size_t additions = 0;
  int64_t additions_amount = 0;
  // The earliest receiving time of the payments and additions, and its age at the snapshot;
  // empty when none carries one.
  std::optional<base::Time> oldest_received;
  std::optional<base::Duration> age;
};

struct SessionSummary : Waiting {
  std::string session;
  size_t bytes = 0;
  bool decoded = false;  // false: the value does not decode, and the counts are zero
};

struct Totals : Waiting {
  size_t sessions = 0;        // records that decode
  size_t undecodable = 0;     // records that do not
  uint64_t record_bytes = 0;  // all stored values together
  size_t largest_record_bytes = 0;
};

SessionSummary Summarize(const Entry& entry, const base::Time& now);
Totals Total(const Snapshot& snapshot);

}  // namespace tolldesk::tools::outbox
