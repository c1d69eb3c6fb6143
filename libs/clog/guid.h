// Correlation ids: 12-byte globally unique ids written as 20 base-32 characters.
//
// The bytes are 4 of Unix seconds (big-endian), 3 derived from the machine's identity, 2 of
// the process id and 3 of a per-process counter that starts at a random value. The text form
// keeps the byte order, so ids made in a later second sort after earlier ones.
//
// Thread-safety: NewGUID may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace clog {

using GUIDBytes = std::array<uint8_t, 12>;

std::string NewGUID();
// The id as NewGUID would make it at the given second.
std::string NewGUIDAt(uint32_t unix_seconds);
// The 20-character text form ("0123456789abcdefghijklmnopqrstuv", 5 bits per character).
std::string EncodeGUID(const GUIDBytes& id);

}  // namespace clog
