#include "domain/publicator/publicator.h"

#include "domain/publicator/encoded_record.h"
#include "domain/session/session_json.h"
#include "json/read.h"

namespace tolldesk::domain::publicator {

std::string ToJson(const Data& data) { return Encode(data).json; }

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
      return {};
    });
  });
}

std::string Data::String() const { return ToJson(*this); }

}  // namespace tolldesk::domain::publicator
