/*
 * Reads the host and the requested durations out of a Redis URL, writing each duration through the
 * pointer its entry carries; a parameter that the query lacks leaves its field untouched.
 */
#include "redis/url_config.h"

#include <vector>

#include "base/strings.h"

namespace redis {

base::Result<std::string> ReadURL(const base::URL& url, const clog::LogEntry& log,
                                  std::span<const DurationParam> params) {
  if (url.host.empty()) return base::Fail(base::Error::New("invalid host"));
  log.Tracef("set host to [{}]", url.host);
  base::Result<base::Query> query = url.QueryValues();
  if (!query) return base::Fail(query.error());
  for (const DurationParam& p : params) {
    if (!query->Has(p.name)) continue;
    std::vector<std::string> values = query->GetAll(p.name);
    base::Result<base::Duration> d = base::ParseDuration(values.front());
    // Fields written for earlier entries keep their new values when a later one fails.
    if (!d) return base::Fail(d.error());
    *p.field = *d;
    log.Tracef("set {} to {}", p.label, base::FormatList(values));
  }
  return url.host;
}

}  // namespace redis
