#include "auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace auth {
namespace {

// A hash made the way the tools operators use make them, at the lowest cost to keep tests quick.
std::string MakeHash(const char* method, unsigned long cost, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(method, cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    ADD_FAILURE() << "no setting for " << method;
    return {};
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr || hash[0] == '*') {
    ADD_FAILURE() << "no hash for " << method;
    return {};
  }
  return hash;
}

struct Method {
  const char* prefix;
  unsigned long cost;
};
const Method kStrongMethods[] = {{"$y$", 1}, {"$2b$", 4}, {"$6$", 1000}, {"$7$", 6}};

TEST(PasswordTest, VerifiesStrongHashes) {
  const std::string password = "pa:ss wörd";
  for (const Method& m : kStrongMethods) {
    std::string hash = MakeHash(m.prefix, m.cost, password);
    SCOPED_TRACE(hash);
    EXPECT_TRUE(CheckPasswordHash(hash).ok()) << CheckPasswordHash(hash).text();
    EXPECT_TRUE(VerifyPassword(password, hash));
    EXPECT_FALSE(VerifyPassword("pa:ss wörD", hash));
    EXPECT_FALSE(VerifyPassword("", hash));
    EXPECT_FALSE(VerifyPassword(password + "x", hash));
    // crypt(3) reads a C string: a password that only starts with the right one is refused.
    EXPECT_FALSE(VerifyPassword(password + std::string("\0x", 2), hash));
  }
}

TEST(PasswordTest, RefusesCutAndAlteredHashes) {
  for (const Method& m : kStrongMethods) {
    const std::string hash = MakeHash(m.prefix, m.cost, "secret");
    SCOPED_TRACE(hash);
    std::string cut = hash.substr(0, hash.size() - 1);
    std::string altered = hash;
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    std::string longer = hash + "A";
    for (const std::string& bad : {cut, longer}) {
      EXPECT_FALSE(VerifyPassword("secret", bad)) << bad;
      EXPECT_EQ(CheckPasswordHash(bad).text(), "malformed " + std::string(m.prefix) + " hash")
          << bad;
    }
    // A changed checksum is still a well-formed hash, of some other password.
    EXPECT_TRUE(CheckPasswordHash(altered).ok());
    EXPECT_FALSE(VerifyPassword("secret", altered));
  }
}

TEST(PasswordTest, CheckNamesWhatIsWrong) {
  const std::string yescrypt = MakeHash("$y$", 1, "secret");
  const std::string bcrypt = MakeHash("$2b$", 4, "secret");
  // bcrypt keeps only some bits of the salt's last character; a salt ending otherwise never
  // reads back as written.
  std::string odd_salt = bcrypt;
  odd_salt[28] = odd_salt[28] == 'P' ? 'Q' : 'P';
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty password hash"},
      {"secret", "not a crypt(3) hash with a $id$ prefix"},
      {"$", "not a crypt(3) hash with a $id$ prefix"},
      {"$$abc", "not a crypt(3) hash with a $id$ prefix"},
      {MakeHash("", 0, "secret"), "not a crypt(3) hash with a $id$ prefix"},   // DES
      {MakeHash("_", 0, "secret"), "not a crypt(3) hash with a $id$ prefix"},  // BSDi DES
      {MakeHash("$1$", 0, "secret"), "weak hash method $1$"},                  // MD5
      {MakeHash("$md5", 0, "secret"), "weak hash method $md5$"},               // Sun MD5
      {MakeHash("$5$", 0, "secret"), "weak hash method $5$"},
      {MakeHash("$sha1", 0, "secret"), "weak hash method $sha1$"},
      {"$zz$abc$def", "unknown hash method $zz$"},
      {"$y$j9T", "malformed $y$ hash"},
      {"$y$!!!$abc$def", "malformed $y$ hash"},
      {"$2b$99$" + bcrypt.substr(7), "malformed $2b$ hash"},
      {"$6$rounds=10$salt$" + std::string(86, 'a'), "malformed $6$ hash"},
      {odd_salt, "malformed $2b$ hash"},
      {yescrypt + std::string("\0", 1), "not a crypt(3) hash with a $id$ prefix"},
  };
  for (const auto& [hash, want] : cases) {
    EXPECT_EQ(CheckPasswordHash(hash).text(), want) << hash;
    EXPECT_FALSE(VerifyPassword("secret", hash)) << hash;
  }
}

}  // namespace
}  // namespace auth
