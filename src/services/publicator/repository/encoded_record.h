// An outbox record in its JSON form, together with where its parts lie, so that payments and
// additions can be appended to it without decoding and encoding it again.
//
// Encode(a).json is byte for byte domain::publicator::ToJson(a):
//   {"ID":"<id>","Payments":null|[...],"Additions":null|[...]}
// and Append(Encode(a), b).json is byte for byte ToJson of `a` with the payments and additions
// of `b` appended. A session's record grows by one payment for each report, so re-encoding it
// whole on every save would make a save cost more the more payments wait.
//
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <string>

#include "domain/publicator/publicator.h"

namespace tolldesk::publicator::repository {

struct EncodedRecord {
  // Where a part lies in `json`: [begin, end).
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };

  std::string json;
  Span id;        // the ID's JSON string
  Span payments;  // the list's value: "null" or "[...]"
  Span additions;
};

EncodedRecord Encode(const domain::publicator::Data& data);

// `record` with the payments and additions of `more` appended (its `id` is not looked at).
EncodedRecord Append(const EncodedRecord& record, const domain::publicator::Data& more);

}  // namespace tolldesk::publicator::repository
