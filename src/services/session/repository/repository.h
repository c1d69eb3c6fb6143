// Session lookup over the prefix cache: a client's current session, and whether the service
// works from its mirror because the store is out of reach.
//
// "/store/clients/session/<client id>" holds the session identifier as plain text and
// "/store/sessions/<session id>" the session's JSON, both written by the stand service. Errors
// of the cache come back unchanged, so ErrDataNotFound stays testable.
//
// Thread-safety: holds only the cache, which is safe for concurrent use; so is this.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "domain/session/session.h"
#include "storage/storage.h"

namespace tolldesk::session::repository {

class Repository final : public domain::session::Repository {
 public:
  explicit Repository(std::shared_ptr<storage::Cacher> cache);

  // The session whose identifier the client's session key holds. The identifier is used byte
  // for byte, trailing line breaks included.
  base::Result<domain::session::Session> GetByClient(const base::Context& ctx,
                                                     domain::client::ClientID id) override;
  // True exactly while the cache reports the store offline.
  bool IsOfflineMode() override;

 private:
  const std::shared_ptr<storage::Cacher> cache_;
};

}  // namespace tolldesk::session::repository
