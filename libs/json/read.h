// Reading records from JSON: what the parking's services keep in the store, and request bodies,
// which follow the same rules.
//
// The records are written by services of other teams, so reading follows the rules they rely
// on: keys are matched to fields regardless of letter case, unknown keys are ignored, missing
// keys leave fields as they are, null leaves a scalar, record or time as it is and empties a
// list, a value of the wrong JSON type or a number out of the field's range fails the decode.
// The first failure ends the decode; fields read before it keep their new values.
//
// Record decoders are written against JsonValue:
//
//   base::Error DecodeCard(const json::JsonValue& value, Card& card) {
//     return value.ReadObject("Card", [&](const json::JsonValue& field) -> base::Error {
//       if (field.KeyIs("id")) return field.Read(card.id);
//       return {};
//     });
//   }
//
// Thread-safety: DecodeJson may be called from any number of threads at once (each thread
// parses with a parser of its own). A JsonValue is valid only inside the callback it was given to.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/functional/function_ref.h>
#include <simdjson.h>

#include "base/error.h"
#include "base/time.h"

namespace json {

// True when `key` names the field `name`, comparing letters without regard to case (including
// the two non-ASCII letters that fold to ASCII ones: U+017F to "s" and U+212A to "k").
// `name` must be ASCII.
bool JsonKeyMatches(std::string_view key, std::string_view name);

// One value of a parsed document together with where it sits (record and key), for the texts
// of decode errors.
class JsonValue {
 public:
  // Called while the call that takes it runs, never kept.
  using FieldFunc = absl::FunctionRef<base::Error(const JsonValue& field)>;

  JsonValue(simdjson::dom::element element, std::string_view record, std::string_view key)
      : element_(element), record_(record), key_(key) {}

  // The key this value was found under; empty for the top-level value and list elements.
  std::string_view key() const { return key_; }
  bool KeyIs(std::string_view name) const {
    // Keys are mostly written as the name is.
    if (key_ == name) return true;
    // Every letter of the name takes at least one byte of the key.
    if (key_.size() < name.size()) return false;
    // Most names a decoder asks about differ from this key in the first letter already. An
    // ASCII letter and its other case differ only in the case bit, so first bytes that still
    // differ with that bit set cannot match. A key that starts with a non-ASCII byte may fold
    // to the name, so it always gets the whole comparison.
    if (!key_.empty() && !name.empty()) {
      const auto k = static_cast<unsigned char>(key_[0]);
      const auto n = static_cast<unsigned char>(name[0]);
      if (k < 0x80 && (k | 0x20) != (n | 0x20)) return false;
    }
    return JsonKeyMatches(key_, name);
  }
  bool IsNull() const { return element_.is_null(); }
  simdjson::dom::element element() const { return element_; }

  // Each Read leaves `out` unchanged for null.
  base::Error Read(std::string& out) const;
  base::Error Read(bool& out) const;
  base::Error Read(int64_t& out) const;
  base::Error Read(uint64_t& out) const;
  base::Error Read(uint32_t& out) const;
  // An RFC 3339 text; the time keeps the offset the text carries.
  base::Error Read(base::Time& out) const;

  // Enumerations are plain numbers of their (signed) underlying type.
  template <typename E>
  requires std::is_enum_v<E> && std::is_signed_v<std::underlying_type_t<E>> base::Error Read(E& out)
  const {
    using Underlying = std::underlying_type_t<E>;
    int64_t code = 0;
    if (base::Error err = ReadSigned(code, std::numeric_limits<Underlying>::min(),
                                     std::numeric_limits<Underlying>::max(),
                                     sizeof(Underlying) == 8 ? "int64" : "int32");
        err) {
      return err;
    }
    if (!IsNull()) out = static_cast<E>(code);
    return {};
  }

  // An object: `field` is called for every member in document order, each carrying its key.
  // `record` names the record in error texts. Null leaves the target as it is.
  base::Error ReadObject(std::string_view record, FieldFunc field) const;

  // A list: null empties `out`; otherwise `out` becomes the elements, each decoded from a zero
  // T by `decode`.
  template <typename T, typename Decode>
  requires std::invocable<Decode, const JsonValue&, T&> base::Error ReadList(std::vector<T>& out,
                                                                             Decode&& decode)
  const {
    if (IsNull()) {
      out.clear();
      return {};
    }
    std::vector<T> items;
    if (simdjson::dom::array array; element_.get_array().get(array) == simdjson::SUCCESS) {
      items.reserve(array.size());
    }
    if (base::Error err = ForEachElement([&](const JsonValue& element) -> base::Error {
          // Decoded in place; an element that fails stays in the list as far as it was read.
          return decode(element, items.emplace_back());
        });
        err) {
      out = std::move(items);
      return err;
    }
    out = std::move(items);
    return {};
  }

  // The error "json: cannot unmarshal <JSON type> into <where> of type <type>".
  base::Error TypeError(std::string_view type) const;

 private:
  base::Error ReadSigned(int64_t& out, int64_t min, int64_t max, std::string_view type) const;
  base::Error ReadUnsigned(uint64_t& out, uint64_t max, std::string_view type) const;
  base::Error ForEachElement(FieldFunc element) const;
  std::string Where() const;

  simdjson::dom::element element_;
  std::string_view record_;
  std::string_view key_;
};

// Parses `json` as exactly one JSON value and hands it to `decode`. Invalid JSON (including
// anything after the value) fails with "json: <reason>" before anything is decoded.
base::Error DecodeJson(std::string_view json, JsonValue::FieldFunc decode);

}  // namespace json
