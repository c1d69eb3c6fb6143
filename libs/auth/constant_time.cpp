#include "auth/constant_time.h"

#include <cstddef>

namespace auth {

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is visited and the differences are only ever or-ed together, so
  // there is no branch on the data to leave early. A length mismatch is folded in the same way.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace auth
