/*
 * Turns an outbox record into JSON text and back, and tests whether its items would survive that
 * trip. Payments and additions are written, read and checked by the session area's functions, so
 * their format is settled there and only the outer keys are settled here. ToJson does not call
 * CheckEncodable, so a caller that must be able to read the text again has to check first.
 */
#include "domain/publicator/publicator.h"

#include "base/json_writer.h"
#include "domain/session/session_json.h"
#include "json/read.h"

namespace tolldesk::domain::publicator {

namespace {

// A list is always written; an empty one as null.
template <typename T>
void WriteList(base::JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key);
  // The key is already out, so a value has to follow; returning without null would leave the
  // object malformed.
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : items) session::WriteJson(w, item);
  w.EndArray();
}

}  // namespace

std::string ToJson(const Data& data) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ID").String(data.id);
  WriteList(w, "Payments", data.payments);
  WriteList(w, "Additions", data.additions);
  w.EndObject();
  return w.Take();
}

base::Error FromJson(std::string_view json, Data& out) {
  auto read_payment = [](const json::JsonValue& v, session::Payment& p) {
    return session::ReadJson(v, p);
  };
  auto read_addition = [](const json::JsonValue& v, session::Addition& a) {
    return session::ReadJson(v, a);
  };
  return json::DecodeJson(json, [&](const json::JsonValue& value) {
    return value.ReadObject("Data", [&](const json::JsonValue& f) -> base::Error {
      if (f.KeyIs("ID")) return f.Read(out.id);
      if (f.KeyIs("Payments")) return f.ReadList(out.payments, read_payment);
      if (f.KeyIs("Additions")) return f.ReadList(out.additions, read_addition);
      // Other keys are passed over without an error.
      return {};
    });
  });
}

base::Error CheckEncodable(const Data& data) {
  for (const session::Payment& p : data.payments) {
    if (base::Error err = session::CheckEncodable(p); err) return err;
  }
  for (const session::Addition& a : data.additions) {
    if (base::Error err = session::CheckEncodable(a); err) return err;
  }
  return {};
}

std::string Data::String() const { return ToJson(*this); }

}  // namespace tolldesk::domain::publicator
