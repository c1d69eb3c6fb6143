/*
 * Builds a record's JSON while noting where the ID and the two lists lie in it. Encode starts from
 * the value "null" for both lists, and Append starts from the slices of an existing record; both
 * extend the lists through Appended and assemble the text in Compose. Waiting items are thus
 * copied as text, and just the new ones are encoded.
 */
#include "services/publicator/repository/encoded_record.h"

#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "domain/session/session.h"

namespace tolldesk::publicator::repository {

namespace {

using domain::publicator::Data;

// The items of `items` as JSON, separated by commas, without the brackets around them.
template <typename T>
std::string Items(const std::vector<T>& items) {
  std::string json;
  for (const T& item : items) {
    if (!json.empty()) json += ',';
    json += domain::session::ToJson(item);
  }
  return json;
}

// The value of a list that held `value` ("null" or "[...]") with `items` appended.
std::string Appended(std::string_view value, const std::string& items) {
  // With nothing to add, "null" stays "null" and does not become "[]".
  if (items.empty()) return std::string(value);
  if (value == "null") return "[" + items + "]";
  // Drops the closing bracket, so "[a]" with "b" gives "[a,b]". The list must hold an item
  // already, since "[]" would give "[,b]"; Encode writes an empty list as "null".
  std::string out(value.substr(0, value.size() - 1));
  out += ',';
  out += items;
  out += ']';
  return out;
}

// {"ID":<id>,"Payments":<payments>,"Additions":<additions>}
EncodedRecord Compose(std::string_view id_json, std::string_view payments,
                      std::string_view additions) {
  EncodedRecord record;
  std::string& json = record.json;
  // The fixed text takes 6 + 12 + 13 + 1 = 32 bytes. With the ID "s1" (4 bytes quoted) and two
  // null lists, the spans are [6,10), [22,26) and [39,43) of 44 bytes.
  json.reserve(id_json.size() + payments.size() + additions.size() + 32);
  json += "{\"ID\":";
  record.id.begin = json.size();
  json += id_json;
  record.id.end = json.size();
  json += ",\"Payments\":";
  record.payments.begin = json.size();
  json += payments;
  record.payments.end = json.size();
  json += ",\"Additions\":";
  record.additions.begin = json.size();
  json += additions;
  record.additions.end = json.size();
  json += '}';
  return record;
}

std::string_view Slice(const std::string& json, EncodedRecord::Span span) {
  return std::string_view(json).substr(span.begin, span.end - span.begin);
}

}  // namespace

EncodedRecord Encode(const Data& data) {
  base::JsonWriter id;
  id.String(data.id);
  return Compose(id.Take(), Appended("null", Items(data.payments)),
                 Appended("null", Items(data.additions)));
}

EncodedRecord Append(const EncodedRecord& record, const Data& more) {
  // The ID slice is already quoted and escaped, so it goes in unchanged.
  return Compose(Slice(record.json, record.id),
                 Appended(Slice(record.json, record.payments), Items(more.payments)),
                 Appended(Slice(record.json, record.additions), Items(more.additions)));
}

}  // namespace tolldesk::publicator::repository
