/*
 * Turns a snapshot of the outbox into finished text or one JSON document for the list, show and
 * stats commands, and returns it as a string without printing. Per-session figures come from
 * Summarize and the grand figures from Total; the code here only lays them out. Entries whose
 * record did not decode are kept apart from the decoded ones, because they have bytes and an error
 * but no payments or additions to add up. Text output writes a missing time or age as "-", JSON
 * writes it as null.
 */
#include "tools/outbox/render.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/strings.h"
#include "domain/session/session.h"
#include "tools/outbox/summary.h"
#include "tools/outbox/text_table.h"

namespace tolldesk::tools::outbox {

namespace {

// A stored or received text as the terminal shows it, on one line.
std::string Escaped(std::string_view text) {
  return base::EscapeUnprintable(text, /*keep_layout=*/false);
}

namespace session = domain::session;

// Rounds down, not toward zero: 1.9 s becomes 1 s and -0.5 s becomes -1 s.
base::Duration WholeSeconds(base::Duration d) {
  return std::chrono::floor<std::chrono::seconds>(d);
}

// A zero time counts as "not known". The overload for optionals ends here too, so an empty
// optional and one holding a zero time both print "-".
std::string TimeText(const base::Time& t) { return t.IsZero() ? "-" : t.FormatRFC3339(); }
std::string TimeText(const std::optional<base::Time>& t) { return t ? TimeText(*t) : "-"; }
std::string AgeText(const std::optional<base::Duration>& d) {
  return d ? base::FormatDuration(WholeSeconds(*d)) : "-";
}

// The key is written even without a value, so readers find the same fields in each object. Unlike
// TimeText, this does not look for a zero time: a caller holding a plain Time must turn zero into
// an empty optional first.
void TimeJson(base::JsonWriter& w, std::string_view key, const std::optional<base::Time>& t) {
  w.Key(key);
  if (t) {
    w.String(t->FormatRFC3339Nano());
  } else {
    w.Null();
  }
}

// Writes a plain integer, dropping the fraction of a second: an age of 59.9 s is written as 59.
void AgeJson(base::JsonWriter& w, std::string_view key, const std::optional<base::Duration>& d) {
  w.Key(key);
  if (d) {
    w.Int(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
  } else {
    w.Null();
  }
}

// What waits, as the list and the totals write it; `age_key` names the age of the oldest.
void WaitingJson(base::JsonWriter& w, const Waiting& waiting, std::string_view age_key) {
  // Writes into the object the caller has already begun and does not end it. The additions' amount
  // goes through Int, not Uint, because it is signed.
  w.Key("payments").Uint(waiting.payments);
  w.Key("payments_amount").Uint(waiting.payments_amount);
  w.Key("additions").Uint(waiting.additions);
  w.Key("additions_amount").Int(waiting.additions_amount);
  TimeJson(w, "oldest_received", waiting.oldest_received);
  AgeJson(w, age_key, waiting.age);
}

std::string Undecodable(const std::vector<const Entry*>& entries) {
  std::string out =
      "Records that do not decode (the service skips them and never delivers them):\n";
  TextTable table({"SESSION", "BYTES", "ERROR"});
  // Columns count from zero, so 1 is BYTES.
  table.AlignRight(1);
  for (const Entry* e : entries)
    table.AddRow({e->session, std::to_string(e->value.size()), e->error});
  return out + table.Render();
}

std::string SetAsideTable(const std::vector<SetAside>& records) {
  std::string out =
      "Records set aside (they did not decode when a report came for the session, which was\n"
      "stored anew; the service never delivers or removes them):\n";
  TextTable table({"SESSION", "SET ASIDE AT", "BYTES", "ERROR"});
  table.AlignRight(2);
  for (const SetAside& r : records) {
    table.AddRow({r.session, TimeText(r.at), std::to_string(r.value.size()), r.error});
  }
  return out + table.Render();
}

}  // namespace

// Sessions that decode get a row in the main table; the others are gathered during the same pass
// and follow in a table of their own, then the records set aside. Each part appears only when it
// has rows.
std::string ListText(const Snapshot& snapshot) {
  TextTable table(
      {"SESSION", "PAYMENTS", "PAID", "ADDITIONS", "ADDED", "OLDEST RECEIVED", "AGE", "BYTES"});
  for (size_t c : {1, 2, 3, 4, 7}) table.AlignRight(c);
  std::vector<const Entry*> undecodable;
  for (const Entry& entry : snapshot.entries) {
    // The pointer refers into the snapshot, which the caller keeps alive for the whole call, so no
    // stored value is copied.
    if (!entry.record) {
      undecodable.push_back(&entry);
      continue;
    }
    // Ages are counted up to the moment the snapshot was taken, not to the time of printing, so
    // all rows share one reference point.
    const SessionSummary s = Summarize(entry, snapshot.taken);
    table.AddRow({s.session, std::to_string(s.payments), std::to_string(s.payments_amount),
                  std::to_string(s.additions), std::to_string(s.additions_amount),
                  TimeText(s.oldest_received), AgeText(s.age), std::to_string(s.bytes)});
  }
  std::string out;
  if (table.empty() && undecodable.empty()) {
    out = "The outbox is empty: nothing waits for the stand service.\n";
    // With records set aside the function goes on, and their table follows the message that
    // nothing waits.
    if (snapshot.set_aside.empty()) return out;
  }
  if (!table.empty()) out += table.Render();
  if (!undecodable.empty()) {
    if (!out.empty()) out += '\n';
    out += Undecodable(undecodable);
  }
  // By now `out` holds the message or at least one table, so the leading line break always makes a
  // blank line between two parts.
  if (!snapshot.set_aside.empty()) out += '\n' + SetAsideTable(snapshot.set_aside);
  return out;
}

// Goes over the entries twice, since the decoded and the undecodable ones belong to separate
// arrays and the writer emits in order. All three arrays are written even when empty.
std::string ListJson(const Snapshot& snapshot) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("file").String(snapshot.path);
  w.Key("taken").String(snapshot.taken.FormatRFC3339Nano());
  w.Key("sessions").BeginArray();
  for (const Entry& entry : snapshot.entries) {
    if (!entry.record) continue;
    const SessionSummary s = Summarize(entry, snapshot.taken);
    w.BeginObject();
    w.Key("session").String(s.session);
    WaitingJson(w, s, "age_seconds");
    w.Key("bytes").Uint(s.bytes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("undecodable").BeginArray();
  for (const Entry& entry : snapshot.entries) {
    if (entry.record) continue;
    w.BeginObject();
    w.Key("session").String(entry.session);
    w.Key("bytes").Uint(entry.value.size());
    w.Key("error").String(entry.error);
    w.EndObject();
  }
  w.EndArray();
  w.Key("set_aside").BeginArray();
  for (const SetAside& r : snapshot.set_aside) {
    w.BeginObject();
    w.Key("session").String(r.session);
    // A zero time becomes null here instead of being formatted as if it were a real date.
    TimeJson(w, "set_aside_at", r.at.IsZero() ? std::nullopt : std::optional(r.at));
    w.Key("bytes").Uint(r.value.size());
    w.Key("error").String(r.error);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

// Shows one waiting session as labelled lines, followed by a table for payments and one for
// additions, each left out when there are none.
std::string WaitingText(const Snapshot& snapshot, const Entry& entry) {
  const SessionSummary s = Summarize(entry, snapshot.taken);
  std::string out;
  out += fmt::format("session    {}\n", Escaped(entry.session));
  out += fmt::format("stored     {} bytes\n", s.bytes);
  // Must return before the tables below, which dereference the record. The raw value is shown
  // instead, escaped because its bytes may be anything.
  if (!entry.record) {
    out += fmt::format("error      does not decode: {}\n", Escaped(entry.error));
    out += "           (the service skips this record on every pass and never delivers it)\n";
    out += fmt::format("value      {}\n", Escaped(entry.value));
    return out;
  }
  out += fmt::format("payments   {}, amount {}\n", s.payments, s.payments_amount);
  out += fmt::format("additions  {}, amount {}\n", s.additions, s.additions_amount);
  out += fmt::format("oldest     {} (received), waiting {}\n", TimeText(s.oldest_received),
                     AgeText(s.age));

  if (!entry.record->payments.empty()) {
    TextTable payments({"UIN", "AMOUNT", "METHOD", "FULL", "PAID AT", "RECEIVED", "TERMINAL",
                        "CARD", "RRN", "AUTH CODE", "EXTERNAL UIN"});
    payments.AlignRight(1);
    for (const session::Payment& p : entry.record->payments) {
      payments.AddRow({p.uin, std::to_string(p.amount), session::String(p.method),
                       p.full ? "yes" : "no", TimeText(p.date), TimeText(p.date_receiving),
                       p.terminal, p.card, p.rrn, p.auth_code, p.external_uin});
    }
    out += "\nPayments\n" + payments.Render();
  }
  if (!entry.record->additions.empty()) {
    TextTable additions({"UIN", "TYPE", "AMOUNT", "NAME", "DESCRIPTION", "OPTIONAL", "MADE AT",
                         "RECEIVED", "TERMINAL"});
    additions.AlignRight(2);
    for (const session::Addition& a : entry.record->additions) {
      additions.AddRow({a.uin, session::String(a.type), std::to_string(a.amount), a.name,
                        a.description, a.optional ? "yes" : "no", TimeText(a.date),
                        TimeText(a.date_receiving), a.terminal});
    }
    out += "\nAdditions\n" + additions.Render();
  }
  return out;
}

// Adds one session's fields to the object ShowJson has open. A decoded entry carries "record" and
// an undecodable one "error" and "value", so a reader can tell them apart by the keys present.
void WaitingJson(base::JsonWriter& w, const Snapshot& snapshot, const Entry& entry) {
  const SessionSummary s = Summarize(entry, snapshot.taken);
  w.Key("session").String(entry.session);
  w.Key("bytes").Uint(s.bytes);
  if (entry.record) {
    TimeJson(w, "oldest_received", s.oldest_received);
    // Raw inserts the stored text without quoting it, which is why it is used only for a value
    // that decoded; otherwise the value goes in as a JSON string and the document stays well
    // formed.
    AgeJson(w, "age_seconds", s.age);
    // As stored: the form the service delivers from.
    w.Key("record").Raw(entry.value);
  } else {
    w.Key("error").String(entry.error);
    w.Key("value").String(entry.value);
  }
}

// `entry` may be null when the session has only records set aside. With no entry and no such
// records the result is an empty string; Run reports that case itself and does not call this.
std::string ShowText(const Snapshot& snapshot, const Entry* entry,
                     const std::vector<const SetAside*>& set_aside) {
  std::string out;
  if (entry != nullptr) out = WaitingText(snapshot, *entry);
  for (const SetAside* r : set_aside) {
    // Separates blocks without a blank line at the top: with no entry and two records set aside,
    // only the second is preceded by one.
    if (!out.empty()) out += '\n';
    out += fmt::format("set aside  {}, {} bytes\n", TimeText(r->at), r->value.size());
    out += fmt::format("error      does not decode: {}\n", Escaped(r->error));
    out += "           (the service never delivers or removes a record it set aside)\n";
    out += fmt::format("value      {}\n", Escaped(r->value));
  }
  return out;
}

std::string ShowJson(const Snapshot& snapshot, const Entry* entry,
                     const std::vector<const SetAside*>& set_aside) {
  base::JsonWriter w(2);
  w.BeginObject();
  // Without a waiting entry the document holds "set_aside" alone, and the session is then named
  // only inside its elements.
  if (entry != nullptr) WaitingJson(w, snapshot, *entry);
  w.Key("set_aside").BeginArray();
  for (const SetAside* r : set_aside) {
    w.BeginObject();
    w.Key("session").String(r->session);
    TimeJson(w, "set_aside_at", r->at.IsZero() ? std::nullopt : std::optional(r->at));
    w.Key("error").String(r->error);
    w.Key("value").String(r->value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

// The number set aside is read from the snapshot itself, while the session, payment and addition
// figures come from Total.
std::string StatsText(const Snapshot& snapshot) {
  const Totals t = Total(snapshot);
  std::string out;
  out += fmt::format("file               {} ({} bytes)\n", Escaped(snapshot.path),
                     snapshot.file_bytes);
  out += fmt::format("sessions waiting   {}\n", t.sessions);
  out += fmt::format("payments waiting   {}, amount {}\n", t.payments, t.payments_amount);
  out += fmt::format("additions waiting  {}, amount {}\n", t.additions, t.additions_amount);
  out += fmt::format("oldest received    {}, waiting {}\n", TimeText(t.oldest_received),
                     AgeText(t.age));
  out +=
      fmt::format("record bytes       {} (largest {})\n", t.record_bytes, t.largest_record_bytes);
  out += fmt::format("undecodable        {}\n", t.undecodable);
  out += fmt::format("set aside          {}\n", snapshot.set_aside.size());
  return out;
}

std::string StatsJson(const Snapshot& snapshot) {
  const Totals t = Total(snapshot);
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("file").String(snapshot.path);
  w.Key("file_bytes").Uint(snapshot.file_bytes);
  w.Key("taken").String(snapshot.taken.FormatRFC3339Nano());
  w.Key("sessions").Uint(t.sessions);
  // The totals are passed as a Waiting, so these fields have the same names as in the list, except
  // for the age: "oldest_age_seconds" here, "age_seconds" there.
  WaitingJson(w, t, "oldest_age_seconds");
  w.Key("record_bytes").Uint(t.record_bytes);
  w.Key("largest_record_bytes").Uint(t.largest_record_bytes);
  w.Key("undecodable").Uint(t.undecodable);
  w.Key("set_aside").Uint(snapshot.set_aside.size());
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace tolldesk::tools::outbox
