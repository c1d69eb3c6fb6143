#include "json/read.h"

#include <string>

#include <absl/strings/ascii.h>

namespace json {

namespace {

// The JSON type of a value as decode errors name it.
std::string_view JsonTypeName(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// A parser keeps its buffers between documents, about fifteen bytes for every byte of the largest
// document it has read (tape, string copies, structural indexes, the padded copy of the input).
// Each thread keeps one for documents up to this size, which the store's records and the partner
// requests are; a larger document gets a parser of its own, freed on return, so that one large
// document does not leave every thread that read one holding its buffers: a megabyte read on each
// of the HTTP workers kept close to a gigabyte allocated.
constexpr size_t kKeptParserBytes = 16 << 10;

std::string NumberText(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::INT64: return std::to_string(int64_t(element));
    case simdjson::dom::element_type::UINT64: return std::to_string(uint64_t(element));
    default: return simdjson::minify(element);
  }
}

}  // namespace

bool JsonKeyMatches(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char wanted : name) {
    if (k >= key.size()) return false;
    const char want = absl::ascii_tolower(static_cast<unsigned char>(wanted));
    unsigned char c = static_cast<unsigned char>(key[k]);
    char got;
    if (c < 0x80) {
      got = absl::ascii_tolower(c);
      k += 1;
    } else if (key.substr(k, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      got = 's';
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      got = 'k';
      k += 3;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  return k == key.size();
}

std::string JsonValue::Where() const {
  if (key_.empty()) return "value";
  std::string where = "field ";
  where.append(record_).append(".").append(key_);
  return where;
}

base::Error JsonValue::TypeError(std::string_view type) const {
  std::string text = "json: cannot unmarshal ";
  text.append(JsonTypeName(element_)).append(" into ").append(Where()).append(" of type ");
  text.append(type);
  return base::Error::New(std::move(text));
}

base::Error JsonValue::Read(std::string& out) const {
  if (IsNull()) return {};
  std::string_view text;
  if (element_.get_string().get(text) != simdjson::SUCCESS) return TypeError("string");
  out.assign(text);
  return {};
}

base::Error JsonValue::Read(bool& out) const {
  if (IsNull()) return {};
  bool flag = false;
  if (element_.get_bool().get(flag) != simdjson::SUCCESS) return TypeError("bool");
  out = flag;
  return {};
}

base::Error JsonValue::ReadSigned(int64_t& out, int64_t min, int64_t max,
                                  std::string_view type) const {
  if (IsNull()) return {};
  if (!element_.is_number()) return TypeError(type);
  int64_t value = 0;
  if (element_.type() != simdjson::dom::element_type::INT64 ||
      element_.get_int64().get(value) != simdjson::SUCCESS || value < min || value > max) {
    return base::Error::New("json: cannot unmarshal number " + NumberText(element_) + " into " +
                            Where() + " of type " + std::string(type));
  }
  out = value;
  return {};
}

base::Error JsonValue::ReadUnsigned(uint64_t& out, uint64_t max, std::string_view type) const {
  if (IsNull()) return {};
  if (!element_.is_number()) return TypeError(type);
  uint64_t value = 0;
  bool integral = element_.type() == simdjson::dom::element_type::INT64 ||
                  element_.type() == simdjson::dom::element_type::UINT64;
  // get_uint64 refuses negative numbers.
  if (!integral || element_.get_uint64().get(value) != simdjson::SUCCESS || value > max) {
    return base::Error::New("json: cannot unmarshal number " + NumberText(element_) + " into " +
                            Where() + " of type " + std::string(type));
  }
  out = value;
  return {};
}

base::Error JsonValue::Read(int64_t& out) const {
  return ReadSigned(out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    "int64");
}

base::Error JsonValue::Read(uint64_t& out) const {
  return ReadUnsigned(out, std::numeric_limits<uint64_t>::max(), "uint64");
}

base::Error JsonValue::Read(uint32_t& out) const {
  uint64_t value = out;
  if (base::Error err = ReadUnsigned(value, std::numeric_limits<uint32_t>::max(), "uint32"); err) {
    return err;
  }
  out = static_cast<uint32_t>(value);
  return {};
}

base::Error JsonValue::Read(base::Time& out) const {
  if (IsNull()) return {};
  std::string_view text;
  if (element_.get_string().get(text) != simdjson::SUCCESS) return TypeError("time");
  base::Result<base::Time> time = base::Time::ParseRFC3339(text);
  if (!time) return base::Error::Wrap("json: cannot read " + Where() + " as time", time.error());
  out = *time;
  return {};
}

base::Error JsonValue::ReadObject(std::string_view record, FieldFunc field) const {
  if (IsNull()) return {};
  simdjson::dom::object object;
  if (element_.get_object().get(object) != simdjson::SUCCESS) return TypeError(record);
  for (simdjson::dom::key_value_pair member : object) {
    if (base::Error err = field(JsonValue(member.value, record, member.key)); err) return err;
  }
  return {};
}

base::Error JsonValue::ForEachElement(FieldFunc element) const {
  simdjson::dom::array array;
  if (element_.get_array().get(array) != simdjson::SUCCESS) return TypeError("list");
  for (simdjson::dom::element item : array) {
    // Elements keep the list's place, so their errors name the list field.
    if (base::Error err = element(JsonValue(item, record_, key_)); err) return err;
  }
  return {};
}

base::Error DecodeJson(std::string_view json, JsonValue::FieldFunc decode) {
  // A parser reuses its buffers, so each thread keeps one for small documents; a decoder that
  // decodes another document from inside its callback gets a parser of its own.
  thread_local simdjson::dom::parser shared_parser;
  thread_local bool shared_in_use = false;
  const bool share = !shared_in_use && json.size() <= kKeptParserBytes;
  simdjson::dom::parser own_parser;
  simdjson::dom::parser& parser = share ? shared_parser : own_parser;
  bool* in_use = share ? &shared_in_use : nullptr;
  if (in_use != nullptr) *in_use = true;
  struct Release {
    bool* flag;
    ~Release() {
      if (flag != nullptr) *flag = false;
    }
  } release{in_use};

  simdjson::dom::element root;
  if (simdjson::error_code code = parser.parse(json.data(), json.size()).get(root);
      code != simdjson::SUCCESS) {
    return base::Error::New(std::string("json: ") + simdjson::error_message(code));
  }
  return decode(JsonValue(root, "", ""));
}

}  // namespace json
