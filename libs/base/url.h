// URLs and query strings as the store, queue and data URLs use them, read by the rules of Go's
// net/url so that URLs written for the other services of the parking mean the same here.
//
// Thread-safety: plain values and functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// The decoded pairs of a query string, in their order, repeated keys kept.
class Query {
 public:
  Query() = default;
  explicit Query(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  // True when the key is present, even with an empty value.
  bool Has(std::string_view key) const;
  // The first value of the key; empty when absent (use Has or Find to tell apart).
  std::string Get(std::string_view key) const;
  std::optional<std::string> Find(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  void Add(std::string key, std::string value);
  // "a=1&b=2" with keys and values escaped, pairs sorted by key (stable for equal keys).
  std::string Encode() const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads "a=1&b=x%20y&c&a=2": '+' is a blank, percent escapes are decoded, a key without '='
// has the empty value. A malformed escape ("%zz", "%4") is an error `invalid URL escape "%zz"`,
// a ';' in a pair the error `invalid semicolon separator in query`.
Result<Query> ParseQuery(std::string_view raw);

// Decodes percent escapes (and '+' as blank when `plus_is_space`).
Result<std::string> Unescape(std::string_view text, bool plus_is_space);
// Escapes a query component.
std::string QueryEscape(std::string_view text);

struct URL {
  std::string scheme;                   // lower-cased; empty for a relative reference
  std::string user;                     // decoded user name, empty when absent
  std::optional<std::string> password;  // decoded password when given
  std::string host;                     // host part kept whole: "h1:2379,h2:2379", "[::1]:80"
  std::string path;                     // decoded path
  std::string raw_query;                // after '?', before '#', undecoded
  std::string fragment;                 // decoded fragment
  std::string opaque;                   // for "scheme:opaque" forms without "//"

  // ParseQuery(raw_query).
  Result<Query> QueryValues() const;
  // The host name without the port (brackets of an IPv6 literal removed) and the port.
  std::string Hostname() const;
  std::string Port() const;
  // The URL written back: scheme://user:password@host/path?query#fragment.
  std::string String() const;
  // String with a given password written as "xxxxx", for logs and messages.
  std::string Redacted() const;
};

// Parses an absolute URL or a reference. "file://config.yml" gives host "config.yml" and an
// empty path; "storage:///config/x" an empty host and path "/config/x"; "mailto:a@b" the
// opaque "a@b". The query is kept raw here and checked only by QueryValues. An invalid escape in
// the path or user information, a scheme with characters outside [A-Za-z0-9+.-], or control
// characters are errors of the form `parse "<url>": <reason>`.
Result<URL> ParseURL(std::string_view text);

}  // namespace base
