/*
 * Resolves a client in two reads of the cache: the identificator's key gives the client's ID, and
 * the ID's key gives the record. Get does the first read and leaves the second to GetByID; each
 * step wraps its error in a text of its own, which tells where the look-up stopped.
 */
#include "services/client/repository/repository.h"

#include <string_view>
#include <utility>

namespace tolldesk::client::repository {

using domain::client::Client;
using domain::client::ClientID;
using domain::client::IdentificatorType;

namespace {
constexpr std::string_view kClientsListPrefix = "/store/clients/list/";
}  // namespace

std::string_view IdentificatorPrefix(IdentificatorType type) {
  switch (type) {
    case IdentificatorType::kCardTicketID: return "/store/clients/card/";
    case IdentificatorType::kCardUID: return "/store/clients/carduid/";
    case IdentificatorType::kCarNumber: return "/store/clients/car/";
    case IdentificatorType::kTransponder: return "/store/clients/transponder/";
    case IdentificatorType::kCode: return "/store/clients/code/";
  }
  // Reached only by a value that matches no case; Get then leaves its key empty.
  return {};
}

Repository::Repository(std::shared_ptr<storage::Cacher> cache) : cache_(std::move(cache)) {}

base::Result<Client> Repository::Get(const base::Context& ctx,
                                     const domain::client::Identificator& id) {
  // A type without a prefix is looked up under the empty key, which no mirrored prefix holds:
  // the cache's own error then says what went wrong.
  std::string key;
  if (std::string_view prefix = IdentificatorPrefix(id.type); !prefix.empty()) {
    // A kCardTicketID of "123" gives "/store/clients/card/123"; the value is appended as given,
    // with no change of case or spacing.
    key.reserve(prefix.size() + id.id.size());
    key.append(prefix).append(id.id);
  }
  base::Result<std::string> value = cache_->Get(ctx, key);
  if (!value) {
    return base::Fail(base::Error::Wrap("get clients identificator error", value.error()));
  }
  base::Result<ClientID> client_id = domain::client::BytesToID(*value);
  if (!client_id) {
    return base::Fail(base::Error::Wrap("client ID format error", client_id.error()));
  }
  // The two reads are separate, so the record may be missing although the identificator was found;
  // the caller then gets GetByID's error.
  return GetByID(ctx, *client_id);
}

base::Result<Client> Repository::GetByID(const base::Context& ctx, ClientID id) {
  Client client;
  std::string key(kClientsListPrefix);
  key += id.Bytes();
  if (base::Error err = cache_->GetEncoded(ctx, key, client); err) {
    return base::Fail(base::Error::Wrap("get client from cache error", err));
  }
  return client;
}

}  // namespace tolldesk::client::repository
