/*
 * Picks the store engine by the text a URL begins with and has it build the client, and reads one
 * flag from such a URL's query. New parses the URL and passes the parsed form to the first
 * matching row of kEngines, whose maker returns the engine's client as the common Storager
 * interface.
 */
#include "storage/client/client.h"

#include <cstdio>
#include <functional>
#include <string>

#include "base/strings.h"
#include "base/url.h"
#include "storage/etcd/client.h"
#include "storage/redis/client.h"

namespace storage::client {

namespace {

using Factory =
    std::function<base::Result<std::shared_ptr<Storager>>(const base::Context&, const base::URL&)>;

struct Engine {
  std::string_view prefix;
  Factory make;
};

base::Result<std::shared_ptr<Storager>> MakeEtcd(const base::Context& ctx, const base::URL& url) {
  base::Result<std::shared_ptr<etcd::Client>> client = etcd::Client::New(ctx, url);
  if (!client) return base::Fail(client.error());
  return std::static_pointer_cast<Storager>(*client);
}

base::Result<std::shared_ptr<Storager>> MakeRedis(const base::Context& ctx, const base::URL& url) {
  base::Result<std::shared_ptr<redis::Client>> client = redis::Client::New(ctx, url);
  if (!client) return base::Fail(client.error());
  return std::static_pointer_cast<Storager>(*client);
}

// In the order in which the prefixes are tested.
const Engine kEngines[] = {
    {"redis://", MakeRedis},
    {"etcd://", MakeEtcd},
};

void PrintParseError(const base::Error& err) {
  std::string line = "parse error: " + err.text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::Result<std::shared_ptr<Storager>> New(const base::Context& ctx, std::string_view url) {
  if (url.empty()) return base::Fail(base::Error::New("storage url is empty"));
  // Parsed before the engines are tried, so a malformed URL is reported as such even when no
  // prefix would match it.
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(base::Error::Wrap("invalid storage url", parsed.error()));
  for (const Engine& engine : kEngines) {
    if (url.starts_with(engine.prefix)) return engine.make(ctx, *parsed);
  }
  return base::Fail(base::Error::New("invalid storage url schema"));
}

bool IsDontCheckVersion(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) {
    PrintParseError(parsed.error());
    return false;
  }
  base::Result<base::Query> query = parsed->QueryValues();
  if (!query) {
    PrintParseError(query.error());
    return false;
  }
  // Presence is tested apart, because an empty value counts as true below and a missing parameter
  // must not.
  if (!query->Has("dont_check_version")) return false;
  const std::string value = query->Get("dont_check_version");
  // An empty value or "TRUE" gives true; "1" and "yes" give false.
  return value.empty() || base::EqualFold(value, "true");
}

}  // namespace storage::client
