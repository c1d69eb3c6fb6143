// Client lookup over the prefix cache: which client owns an identificator, and the client
// record itself.
//
// Other services of the parking write the keys: "/store/clients/<kind>/<value>" holds the
// client's decimal identifier as plain text, "/store/clients/list/<id>" the client's JSON. A
// missing key keeps the cache's ErrDataNotFound reachable through every wrapping, so the
// partner API can tell "no such client" from a broken store.
//
// Thread-safety: holds only the cache, which is safe for concurrent use; so is this.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/client/client.h"
#include "storage/storage.h"

namespace tolldesk::client::repository {

// The store key prefix of an identificator type; empty for a type without one.
std::string_view IdentificatorPrefix(domain::client::IdentificatorType type);

class Repository final : public domain::client::Repository {
 public:
  explicit Repository(std::shared_ptr<storage::Cacher> cache);

  // The client that owns `id` (its Inactive flag is not looked at). Fails with
  // "get clients identificator error: ..." when the key cannot be read, "client ID format
  // error: ..." when its value is not a client identifier, or GetByID's error.
  base::Result<domain::client::Client> Get(const base::Context& ctx,
                                           const domain::client::Identificator& id) override;
  // The client record; "get client from cache error: ..." when it is missing or not valid JSON.
  base::Result<domain::client::Client> GetByID(const base::Context& ctx,
                                               domain::client::ClientID id);

 private:
  const std::shared_ptr<storage::Cacher> cache_;
};

}  // namespace tolldesk::client::repository
