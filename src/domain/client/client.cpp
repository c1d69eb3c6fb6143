/*
 * Turns client records into text and JSON and back. The writers leave out most fields that hold
 * their default value, and the readers set just the fields whose keys they meet, so a round trip
 * relies on decoding into a fresh record. Both public ToJson overloads and both FromJson overloads
 * share the identificator helpers, which keeps its form the same alone and inside a client.
 */
#include "domain/client/client.h"

#include <array>

#include "base/json_writer.h"
#include "base/numbers.h"
#include "json/read.h"

namespace tolldesk::domain::client {

namespace {

// Indexed by the enum's numeric value, so the order here must follow ClientType.
constexpr std::array<std::string_view, 5> kClientTypeNames = {"REGULAR", "ABONEMENT", "HANDICAPPED",
                                                              "SERVICE", "CARSHARING"};
constexpr std::array<std::string_view, 5> kIdentificatorTypeNames = {
    "CARD/TICKET ID", "CARD UID", "CAR NUMBER", "TRANSPONDER", "CODE"};

// Gives code 2 of the client types as "HANDICAPPED", while 7 and -1 come back as "7" and "-1"; the
// lower bound keeps a negative code from indexing the array.
template <size_t N>
std::string Name(const std::array<std::string_view, N>& names, int64_t code) {
  if (code >= 0 && code < static_cast<int64_t>(N)) return std::string(names[code]);
  return std::to_string(code);
}

void WriteIdentificator(base::JsonWriter& w, const Identificator& identificator) {
  w.BeginObject();
  w.Key("id").String(identificator.id);
  // Type 0 is left out and read back as the default, whereas id is written even when empty.
  if (identificator.type != IdentificatorType::kCardTicketID) {
    w.Key("type").Int(static_cast<int64_t>(identificator.type));
  }
  if (identificator.inactive) w.Key("inactive").Bool(true);
  w.EndObject();
}

base::Error ReadIdentificator(const json::JsonValue& value, Identificator& out) {
  return value.ReadObject("Identificator", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("id")) return f.Read(out.id);
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("inactive")) return f.Read(out.inactive);
    // An unlisted key is no error, so records with additional fields still decode.
    return {};
  });
}

base::Error ReadClient(const json::JsonValue& value, Client& out) {
  return value.ReadObject("Client", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("id")) return f.Read(out.id.value);
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("card")) return f.Read(out.card);
    if (f.KeyIs("identificators")) return f.ReadList(out.identificators, ReadIdentificator);
    if (f.KeyIs("blocked")) return f.Read(out.blocked);
    if (f.KeyIs("persistent")) return f.Read(out.persistent);
    if (f.KeyIs("last_seen")) return f.Read(out.last_seen);
    return {};
  });
}

}  // namespace

std::string String(ClientType type) { return Name(kClientTypeNames, static_cast<int64_t>(type)); }

std::string String(IdentificatorType type) {
  return Name(kIdentificatorTypeNames, static_cast<int64_t>(type));
}

std::string ClientID::String() const { return std::to_string(value); }

std::string ClientID::Bytes() const { return std::to_string(value); }

base::Result<ClientID> StringToID(std::string_view text) {
  if (text.empty()) return base::Fail(base::Error::New("invalid client id"));
  base::Result<uint64_t> n = base::ParseUint(text);
  if (!n) return base::Fail(n.error());
  return ClientID{*n};
}

base::Result<ClientID> BytesToID(std::string_view bytes) { return StringToID(bytes); }

// The qualifier is needed: inside this member, plain String would find the member itself, which
// takes no argument.
std::string Identificator::String() const { return client::String(type) + ":" + id; }

std::string Client::String() const { return ToJson(*this); }

std::string ToJson(const Identificator& identificator) {
  base::JsonWriter w;
  WriteIdentificator(w, identificator);
  return w.Take();
}

std::string ToJson(const Client& client) {
  base::JsonWriter w;
  w.BeginObject();
  // An id of 0 is left out, so it can't be told from a missing one.
  if (client.id.value != 0) w.Key("id").Uint(client.id.value);
  if (client.type != ClientType::kRegular) w.Key("type").Int(static_cast<int64_t>(client.type));
  if (!client.card.empty()) w.Key("card").String(client.card);
  if (!client.identificators.empty()) {
    w.Key("identificators").BeginArray();
    for (const Identificator& identificator : client.identificators) {
      WriteIdentificator(w, identificator);
    }
    w.EndArray();
  }
  if (client.blocked) w.Key("blocked").Bool(true);
  if (client.persistent) w.Key("persistent").Bool(true);
  // Written unconditionally, unlike the fields above, so even a default client yields an object
  // with this one key.
  w.Key("last_seen").String(client.last_seen.FormatRFC3339Nano());
  w.EndObject();
  return w.Take();
}

base::Error FromJson(std::string_view json, Identificator& out) {
  return json::DecodeJson(
      json, [&](const json::JsonValue& value) { return ReadIdentificator(value, out); });
}

// Keys missing from the JSON leave their fields in `out` untouched, so a reused record keeps old
// values.
base::Error FromJson(std::string_view json, Client& out) {
  return json::DecodeJson(json,
                          [&](const json::JsonValue& value) { return ReadClient(value, out); });
}

}  // namespace tolldesk::domain::client
