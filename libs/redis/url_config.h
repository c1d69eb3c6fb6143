// The part of a Redis URL that the store's and the queue's Redis clients read alike.
//
// Thread-safety: a plain function.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "clog/clog.h"

namespace redis {

// One duration parameter of the URL's query.
struct DurationParam {
  std::string_view name;   // in the query ("dial_timeout")
  base::Duration* field;   // set from the parameter's first value, a duration text
  std::string_view label;  // in the trace line ("DialTimeout")
};

// The host part of `url` as written (one host:port, or Sentinel servers joined by ","), and each
// parameter of `params` that the query holds. Traced through `log` as "set host to [<host>]"
// and "set <label> to <values>". Fails with "invalid host" for an empty host part, or with the
// parser's error for a malformed query or duration.
base::Result<std::string> ReadURL(const base::URL& url, const clog::LogEntry& log,
                                  std::span<const DurationParam> params);

}  // namespace redis
