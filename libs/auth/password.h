// Checking passwords against crypt(3) hashes, as partners' Basic credentials are configured.
//
// Only strong methods are accepted: those the system's crypt library (libxcrypt) does not count
// as legacy. On Debian 12 these are yescrypt ($y$), gost-yescrypt ($gy$), scrypt ($7$), bcrypt
// ($2b$, $2y$, $2a$) and sha512crypt ($6$). DES, MD5, sha256crypt and the other legacy methods,
// and any text without a "$id$" prefix, are refused. Hashes are made with the usual tools, for
// example `mkpasswd -m yescrypt`, or the text after the colon of `htpasswd -nB user`.
//
// Verification is deliberately slow (a yescrypt hash takes tens of milliseconds and megabytes
// of memory), so callers on an I/O thread hand it to a blocking pool.
//
// Thread-safety: plain functions; each call uses its own work area, none is shared.
#pragma once

#include <string_view>

#include "base/error.h"

namespace auth {

// Empty when `hash` is a well-formed hash of a strong method, otherwise what is wrong with it
// ("not a crypt(3) hash with a $id$ prefix", "weak hash method $1$", "malformed $2b$ hash",
// ...); the caller says whose hash it is. Meant for checking a configuration at start: it
// computes one hash.
base::Error CheckPasswordHash(std::string_view hash);

// True when `password` hashes to `hash`. False for a hash CheckPasswordHash refuses, and for a
// password the hash cannot represent: one holding a NUL byte, or longer than crypt(3) takes
// (511 bytes). bcrypt reads only the first 72 bytes of a password, as everywhere.
bool VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace auth
