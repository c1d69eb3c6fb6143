// Choosing the store engine from the store URL.
//
// The engines are kept in one table of URL text prefixes, tried in order; an engine joins the
// table with one line in client.cpp (the Redis engine goes in front of etcd, as its prefix is
// tested first). A URL that no engine claims is refused with "invalid storage url schema".
//
// Thread-safety: plain functions; the table is immutable.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace storage::client {

// The store client for `url`: "storage url is empty" for an empty text, "invalid storage url:
// %w" when it does not parse, otherwise the engine whose prefix the raw text begins with (a
// case-sensitive test), whose own result is returned unchanged.
base::Result<std::shared_ptr<Storager>> New(const base::Context& ctx, std::string_view url);

// True when the URL's query holds "dont_check_version" with an empty value or "true" in any
// letter case. A URL or query that does not parse writes "parse error: <error>" to standard
// output and gives false.
bool IsDontCheckVersion(std::string_view url);

}  // namespace storage::client
