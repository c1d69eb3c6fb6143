// The client area: card holders and subscribers as other services keep them in the shared
// store, their identificators, and the lookup interfaces of the area.
//
// Records are plain values; ToJson/FromJson give their JSON form. Repository and Usecase
// implementations are called from many request threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/time.h"

namespace tolldesk::domain::client {

enum class ClientType : int64_t {
  kRegular = 0,
  kAbonement = 1,
  kHandicapped = 2,
  kService = 3,
  kCarsharing = 4,
};

// The code also selects the store key that the lookup reads.
enum class IdentificatorType : int64_t {
  kCardTicketID = 0,
  kCardUID = 1,
  kCarNumber = 2,
  kTransponder = 3,
  kCode = 4,
};

// The name of a listed code ("REGULAR", "CARD/TICKET ID", ...); any other code as a signed
// decimal number.
std::string String(ClientType type);
std::string String(IdentificatorType type);

// A client identifier. Its text form is the decimal number; in JSON it is a number.
struct ClientID {
  uint64_t value = 0;

  std::string String() const;
  // The decimal text as bytes, the form store keys and values use.
  std::string Bytes() const;

  friend auto operator<=>(const ClientID&, const ClientID&) = default;
};

// Parses the decimal text of a ClientID. An empty text fails with "invalid client id";
// anything but decimal digits fails with `strconv.ParseUint: parsing "<text>": invalid syntax`
// (matching ErrSyntax), a number beyond 64 bits with `...: value out of range` (matching
// ErrRange); whichever problem comes first from the left decides.
base::Result<ClientID> StringToID(std::string_view text);
// The bytes taken as text, then StringToID.
base::Result<ClientID> BytesToID(std::string_view bytes);

// Causes of the number parser's errors, for identity tests.
using base::ErrRange;
using base::ErrSyntax;

// One identifier of a client.
struct Identificator {
  std::string id;  // card number, chip identifier, car number, ...
  IdentificatorType type = IdentificatorType::kCardTicketID;
  bool inactive = false;

  // "<type name>:<id>", e.g. "CAR NUMBER:A123BC".
  std::string String() const;

  friend bool operator==(const Identificator&, const Identificator&) = default;
};

struct Client {
  ClientID id;
  ClientType type = ClientType::kRegular;
  std::string card;  // main card number
  std::vector<Identificator> identificators;
  bool blocked = false;
  bool persistent = false;
  base::Time last_seen;

  // The JSON form.
  std::string String() const;

  friend bool operator==(const Client&, const Client&) = default;
};

std::string ToJson(const Identificator& identificator);
std::string ToJson(const Client& client);
// Reads the JSON form into `out`; on failure `out` keeps what was read before it.
base::Error FromJson(std::string_view json, Identificator& out);
base::Error FromJson(std::string_view json, Client& out);

// Data access: the client that owns an identificator.
class Repository {
 public:
  virtual ~Repository() = default;
  // The client, or an error that wraps ErrDataNotFound of the store when none has it.
  virtual base::Result<Client> Get(const base::Context& ctx, const Identificator& id) = 0;
};

// Business logic of the area.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Result<Client> Get(const base::Context& ctx, const Identificator& id) = 0;
};

}  // namespace tolldesk::domain::client
