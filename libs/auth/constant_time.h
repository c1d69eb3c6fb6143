// Comparison of secrets whose timing does not tell how much of a guess was right.
//
// Thread-safety: a plain function without shared state.
#pragma once

#include <string_view>

namespace auth {

// True when `given` equals `expected`. The time taken depends on the length of `expected` only
// (the configured secret), not on where the texts differ nor on the length of `given`.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

}  // namespace auth
