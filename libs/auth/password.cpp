#include "auth/password.h"

#include <crypt.h>
#include <string.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "auth/constant_time.h"

namespace auth {
namespace {

// crypt(3)'s work area is 32 KiB, too large for the stack of a small thread; it is wiped before
// it is freed since it held the password.
struct Work {
  Work() : data(std::make_unique<crypt_data>()) {}
  ~Work() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// The hash of `password` with the method and salt of `setting`, empty when crypt refuses.
std::string Hash(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return {};
  std::string phrase(password);
  Work work;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), work.data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  // libxcrypt marks a failure with a text starting with '*' in some versions instead of NULL.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

// The method prefix, "$y$" of "$y$j9T$...", or empty when there is none. SunMD5 writes its
// parameters into the prefix ("$md5,rounds=...$"); they are left out.
std::string_view MethodOf(std::string_view hash) {
  if (hash.size() < 3 || hash[0] != '$') return {};
  size_t end = hash.find_first_of("$,", 1);
  if (end == std::string_view::npos || end == 1) return {};
  return hash.substr(0, end);
}

// The reason a hash's method is refused, empty when it is a strong one.
std::string MethodProblem(std::string_view hash) {
  std::string_view method = MethodOf(hash);
  if (method.empty() || hash.find('\0') != std::string_view::npos) {
    return "not a crypt(3) hash with a $id$ prefix";
  }
  // The library's own judgement of the method, asked with the bare prefix so that a malformed
  // rest does not hide which method it is.
  switch (crypt_checksalt(fmt::format("{}$", method).c_str())) {
    case CRYPT_SALT_OK: return {};
    case CRYPT_SALT_METHOD_LEGACY: return fmt::format("weak hash method {}$", method);
    case CRYPT_SALT_METHOD_DISABLED:
      return fmt::format("hash method {}$ is disabled in this system's crypt library", method);
    default: return fmt::format("unknown hash method {}$", method);
  }
}

// The length of the settings (method, parameters and salt) at the start of a hash. bcrypt
// writes its checksum right after the salt; the other methods put a '$' before it.
size_t SettingsLength(std::string_view hash) {
  constexpr size_t kBcryptSettings = 7 + 22;  // "$2b$12$" and the salt
  if (hash.starts_with("$2") && hash.size() >= kBcryptSettings) return kBcryptSettings;
  return hash.rfind('$');
}

}  // namespace

base::Error CheckPasswordHash(std::string_view hash) {
  if (hash.empty()) return base::Error::New("empty password hash");
  if (std::string problem = MethodProblem(hash); !problem.empty()) {
    return base::Error::New(std::move(problem));
  }
  // A hash of any password with this hash's settings must have the same length and the same
  // settings text; otherwise the hash was cut or altered, or its parameters are out of range or
  // not in the form crypt writes them, and no password could ever match it.
  const std::string text(hash);
  std::string again = Hash("", text);
  size_t settings = SettingsLength(hash);
  if (crypt_checksalt(text.c_str()) != CRYPT_SALT_OK || again.size() != hash.size() ||
      again.compare(0, settings, hash, 0, settings) != 0) {
    return base::Error::New(fmt::format("malformed {}$ hash", MethodOf(hash)));
  }
  return {};
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (!MethodProblem(hash).empty()) return false;
  std::string computed = Hash(password, std::string(hash));
  if (computed.empty() || computed.size() != hash.size()) return false;
  return ConstantTimeEqual(computed, hash);
}

}  // namespace auth
