/*
 * Converts a set-aside record to its bucket key and its JSON text, and reads that text back. The
 * writer picks one of two fields for the stored bytes and the reader fills the same member from
 * either, so the bytes survive the round trip.
 */
#include "services/publicator/repository/set_aside.h"

#include <absl/strings/escaping.h>

#include "base/json_writer.h"
#include "base/strings.h"
#include "json/read.h"

namespace tolldesk::publicator::repository {

std::string SetAsideKey(const SetAside& record) {
  std::string key = record.session;
  key += '\0';
  record.at.UTC().AppendRFC3339Nano(key);
  return key;
}

std::string ToJson(const SetAside& record) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ID").String(record.session);
  w.Key("SetAsideAt").String(record.at.FormatRFC3339Nano());
  w.Key("Error").String(record.error);
  if (base::IsValidUTF8(record.value)) {
    w.Key("Value").String(record.value);
  } else {
    w.Key("ValueBase64").String(absl::Base64Escape(record.value));
  }
  w.EndObject();
  return w.Take();
}

// A field that is absent leaves its member of `out` as the caller passed it, and unknown names are
// ignored, so pass a fresh record. On an error `out` may be partly filled.
base::Error FromJson(std::string_view json, SetAside& out) {
  return json::DecodeJson(json, [&](const json::JsonValue& value) {
    return value.ReadObject("SetAside", [&](const json::JsonValue& f) -> base::Error {
      if (f.KeyIs("ID")) return f.Read(out.session);
      if (f.KeyIs("SetAsideAt")) return f.Read(out.at);
      if (f.KeyIs("Error")) return f.Read(out.error);
      if (f.KeyIs("Value")) return f.Read(out.value);
      if (f.KeyIs("ValueBase64")) {
        std::string text;
        if (base::Error err = f.Read(text); err) return err;
        if (!absl::Base64Unescape(text, &out.value)) {
          return base::Error::New("SetAside.ValueBase64: not base64");
        }
      }
      return {};
    });
  });
}

}  // namespace tolldesk::publicator::repository
