// An outbox record that did not decode when a save came for its session, kept in a bucket of
// its own with when and why it was set aside.
//
// Nothing can deliver such a record, and the save must store the new payments somewhere; so
// the stored bytes move here, exactly as they were, and the new change starts a fresh record
// under the session's key. Only people (with the outbox tool) read and remove them.
//
// The value is JSON: {"ID":<session>,"SetAsideAt":<RFC 3339>,"Error":<decode error>,"Value":
// <stored text>}, or "ValueBase64" in place of "Value" when the stored bytes are not UTF-8 (a
// JSON text would not keep them). The key is the session identifier, a NUL byte and the time,
// so that a session set aside twice keeps both, in the order they came.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tolldesk::publicator::repository {

inline constexpr std::string_view kSetAsideBucket = "set_aside_data";

struct SetAside {
  std::string session;
  base::Time at;      // when it was set aside
  std::string error;  // why the stored value did not decode
  std::string value;  // the stored bytes, unchanged

  friend bool operator==(const SetAside&, const SetAside&) = default;
};

std::string SetAsideKey(const SetAside& record);
std::string ToJson(const SetAside& record);
// Reads the JSON form into `out`.
base::Error FromJson(std::string_view json, SetAside& out);

}  // namespace tolldesk::publicator::repository
