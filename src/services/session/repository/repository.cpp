/*
 * Finds a client's session with two cache reads, the first giving the session identifier and the
 * second decoding the session stored under it; an error in either ends the lookup.
 */
#include "services/session/repository/repository.h"

#include <string>
#include <string_view>
#include <utility>

namespace tolldesk::session::repository {

namespace {
constexpr std::string_view kClientSessionPrefix = "/store/clients/session/";
constexpr std::string_view kSessionsPrefix = "/store/sessions/";
}  // namespace

Repository::Repository(std::shared_ptr<storage::Cacher> cache) : cache_(std::move(cache)) {}

base::Result<domain::session::Session> Repository::GetByClient(const base::Context& ctx,
                                                               domain::client::ClientID id) {
  std::string key(kClientSessionPrefix);
  key += id.Bytes();
  base::Result<std::string> session_id = cache_->Get(ctx, key);
  if (!session_id) return base::Fail(session_id.error());

  // The key buffer is reused: an identifier of "42" gives "/store/sessions/42". The reads are
  // separate, so the client's identifier may change between them.
  key.assign(kSessionsPrefix);
  key += *session_id;
  domain::session::Session session;
  if (base::Error err = cache_->GetEncoded(ctx, key, session); err) return base::Fail(err);
  return session;
}

bool Repository::IsOfflineMode() { return !cache_->IsOnline(); }

}  // namespace tolldesk::session::repository
