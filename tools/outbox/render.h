// What the outbox tool prints for each command: a table (or a few aligned lines) for people, or
// one JSON document for scripts.
//
// Times are RFC 3339 in the offset they were stored with; ages are whole seconds, as text
// ("1h2m3s") in the tables and as numbers ("age_seconds") in JSON.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "tools/outbox/snapshot.h"

namespace tolldesk::tools::outbox {

// "list": one line per waiting session, then the records that do not decode, then those set
// aside.
std::string ListText(const Snapshot& snapshot);
std::string ListJson(const Snapshot& snapshot);

// "show": one session's payments and additions in full (`entry`, null when nothing waits for
// it), a record that does not decode with its error and stored bytes, and every record set
// aside for the session, whole.
std::string ShowText(const Snapshot& snapshot, const Entry* entry,
                     const std::vector<const SetAside*>& set_aside);
std::string ShowJson(const Snapshot& snapshot, const Entry* entry,
                     const std::vector<const SetAside*>& set_aside);

// "stats": the whole outbox in numbers.
std::string StatsText(const Snapshot& snapshot);
std::string StatsJson(const Snapshot& snapshot);

}  // namespace tolldesk::tools::outbox
