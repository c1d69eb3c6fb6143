// Store, queue and data URLs and their query strings: every input is parsed as a URL, its query
// read, and handed to each backend's configuration reader (etcd and Redis stores, NATS and
// Redis queues) whatever its scheme; the input is also read as a bare query string.
//
// A query that reads, written back by Encode, must read as the same pairs (sorted by key), and
// a component escaped for a query must unescape to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/url.h"
#include "check.h"
#include "clog/clog.h"
#include "queue/nats/client.h"
#include "queue/redis/client.h"
#include "storage/client/client.h"
#include "storage/etcd/client.h"
#include "storage/redis/client.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Show(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += "[" + k + "]=[" + v + "] ";
  return out;
}

void CheckQuery(const base::Query& query) {
  const std::string encoded = query.Encode();
  base::Result<base::Query> back = base::ParseQuery(encoded);
  FUZZ_CHECK(back.has_value(), back.error().text() + "\n" + encoded);
  Pairs sorted = query.pairs();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  FUZZ_CHECK(back->pairs() == sorted, encoded + "\n" + Show(back->pairs()) + "\n" + Show(sorted));
}

const base::Context& Quiet() {
  // The readers log their settings at trace level; the fuzzer needs none of it.
  static const base::Context ctx = [] {
    clog::SetLevel(clog::Level::kPanic);
    return base::Context::Background();
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::Context& ctx = Quiet();
  const std::string_view text = fuzz::Bytes(data, size);

  if (base::Result<base::Query> query = base::ParseQuery(text)) CheckQuery(*query);
  for (bool plus_is_space : {false, true}) (void)base::Unescape(text, plus_is_space);
  const std::string escaped = base::QueryEscape(text);
  base::Result<std::string> unescaped = base::Unescape(escaped, /*plus_is_space=*/true);
  FUZZ_CHECK(unescaped.has_value() && *unescaped == text, escaped);

  (void)storage::client::IsDontCheckVersion(text);
  base::Result<base::URL> url = base::ParseURL(text);
  if (!url) return 0;
  (void)url->Hostname();
  (void)url->Port();
  (void)url->String();
  if (base::Result<base::Query> query = url->QueryValues()) CheckQuery(*query);
  (void)storage::etcd::makeConfig(ctx, *url);
  (void)storage::redis::makeConfig(ctx, *url);
  (void)queue::nats::makeConfig(ctx, *url);
  (void)queue::redis::makeConfig(ctx, *url);
  return 0;
}
