// Decoding a record of any domain area from its JSON form into a fresh value.
//
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolldesk::domain {

// The record read from `json` by the FromJson of its area (found by argument-dependent
// lookup), starting from a zero record.
template <typename T>
base::Result<T> Decode(std::string_view json) {
  T value{};
  if (base::Error err = FromJson(json, value); err) return base::Fail(std::move(err));
  return value;
}

}  // namespace tolldesk::domain
