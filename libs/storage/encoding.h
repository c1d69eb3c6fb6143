// How records become the JSON values that the store keeps.
//
// A record type is storable when its own namespace declares, found by argument-dependent
// lookup,
//
//   std::string ToJson(const T&)   (or base::Result<std::string> when encoding can fail)
//   base::Error FromJson(std::string_view json, T& target)
//
// FromJson decodes into a target the caller provides and leaves in it whatever it had read
// when it fails, as the store's readers expect.
//
// Thread-safety: stateless.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "storage/sd.h"

namespace storage {

template <typename T>
concept JsonEncodable = requires(const T& value) {
  {ToJson(value)};
};

template <typename T>
concept JsonDecodable = requires(std::string_view json, T& target) {
  { FromJson(json, target) } -> std::same_as<base::Error>;
};

template <JsonEncodable T>
base::Result<std::string> EncodeJson(const T& value) {
  return ToJson(value);
}

template <JsonDecodable T>
base::Error DecodeJsonInto(std::string_view json, T& target) {
  return FromJson(json, target);
}

}  // namespace storage
