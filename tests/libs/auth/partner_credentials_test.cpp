/*
 * Checks Authenticate, which weighs the facts of one request against the credentials configured
 * for a partner. Good() yields facts that meet everything in All(), and the tests change a copy of
 * them to see which change leads to refusal. The bcrypt hash in hash_ is shared by the whole suite
 * and has to exist before All() is called.
 */
#include "auth/partner_credentials.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace auth {
namespace {

boost::asio::ip::address Ip(const std::string& text) { return boost::asio::ip::make_address(text); }

AddressSet Sources(const std::vector<std::string>& entries) {
  auto set = AddressSet::Parse(entries);
  EXPECT_TRUE(set.has_value());
  return set.value_or(AddressSet{});
}

// Hashes with a fresh salt: given no random bytes, crypt_gensalt_rn draws its own, so the hash
// differs between runs and cannot be compared with a fixed string. Cost 4 is the lowest bcrypt
// accepts, which keeps each check quick. Returns an empty string when either step fails.
std::string BcryptHash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // crypt_data is tens of kilobytes, so it lives on the heap; make_unique also zeroes it, as
  // crypt_rn expects before first use.
  auto data = std::make_unique<crypt_data>();
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  const char* hash = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  return hash == nullptr ? "" : hash;
}

class AuthenticateTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so the password is hashed one time rather than
  // per test.
  static void SetUpTestSuite() { hash_ = new std::string(BcryptHash("secret")); }
  static void TearDownTestSuite() { delete hash_; }

  // A request that satisfies every credential of All().
  static RequestFacts Good() {
    return RequestFacts{Ip("192.0.2.10"),
                        "CN=partner,O=Example",
                        {"partner.example"},
                        BasicCredentials{"partner", "secret"}};
  }
  static PartnerCredentials All() {
    return PartnerCredentials{
        {"CN=partner,O=Example"}, "partner", *hash_, Sources({"192.0.2.0/24"})};
  }

  static std::string* hash_;
};
std::string* AuthenticateTest::hash_ = nullptr;

TEST_F(AuthenticateTest, EachCredentialAlone) {
  // An empty hash means BcryptHash failed; stopping here keeps that from showing up as a puzzling
  // refusal in the "basic right" row.
  ASSERT_FALSE(hash_->empty());
  PartnerCredentials by_source;
  by_source.sources = Sources({"192.0.2.0/24", "2001:db8::/32"});
  PartnerCredentials by_subject;
  // One matching entry is enough: Good() carries the second subject, not the first.
  by_subject.client_subjects = {"CN=other", "CN=partner,O=Example"};
  PartnerCredentials by_san;
  // The same list is matched against alternative names as well, so this entry is met by
  // client_sans.
  by_san.client_subjects = {"partner.example"};
  PartnerCredentials by_basic;
  by_basic.basic_user = "partner";
  by_basic.basic_password_hash = *hash_;

  struct Case {
    const char* name;
    // A reference, so the credentials declared above must outlive the table.
    const PartnerCredentials& credentials;
    RequestFacts facts;
    bool accepted;
  };
  // Each call starts from a new Good(), so a change made for one row cannot reach another.
  auto with = [](auto change) {
    RequestFacts facts = Good();
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"source right", by_source, Good(), true},
      {"source mapped", by_source, with([](auto& f) { f.client = Ip("::ffff:192.0.2.10"); }), true},
      {"source v6", by_source, with([](auto& f) { f.client = Ip("2001:db8::1"); }), true},
      {"source wrong", by_source, with([](auto& f) { f.client = Ip("198.51.100.1"); }), false},
      {"subject right", by_subject, Good(), true},
      {"subject wrong", by_subject, with([](auto& f) { f.client_subject = "CN=partner"; }), false},
      {"subject missing", by_subject, with([](auto& f) {
         // Both are cleared because a name in either place could satisfy the list.
         f.client_subject.clear();
         f.client_sans.clear();
       }),
       false},
      {"subject among the names", by_subject, with([](auto& f) {
         f.client_subject = "CN=x";
         f.client_sans = {"a.example", "CN=partner,O=Example"};
       }),
       true},
      {"alternative name right", by_san, Good(), true},
      {"alternative name wrong", by_san, with([](auto& f) {
         // Names must match whole and in the same case: neither a longer name nor an upper-case
         // one counts.
         f.client_sans = {"partner.example.org", "PARTNER.EXAMPLE"};
       }),
       false},
      {"basic right", by_basic, Good(), true},
      {"basic wrong password", by_basic, with([](auto& f) { f.basic->password = "Secret"; }),
       false},
      {"basic wrong user", by_basic, with([](auto& f) { f.basic->user = "partne"; }), false},
      {"basic user longer", by_basic, with([](auto& f) { f.basic->user = "partners"; }), false},
      {"basic missing", by_basic, with([](auto& f) { f.basic.reset(); }), false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.credentials.any()) << c.name;
    EXPECT_EQ(Authenticate(c.credentials, c.facts), c.accepted) << c.name;
  }
}

// Different kinds of credential add up, unlike the entries within one list. Each refusal below
// spoils one kind and leaves the others right, so facts is reset to Good() in between.
TEST_F(AuthenticateTest, AllTogetherNeedEveryOne) {
  const PartnerCredentials all = All();
  EXPECT_TRUE(Authenticate(all, Good()));
  RequestFacts facts = Good();
  facts.client = Ip("198.51.100.1");
  EXPECT_FALSE(Authenticate(all, facts));
  facts = Good();
  facts.client_subject = "CN=intruder";
  facts.client_sans.clear();
  EXPECT_FALSE(Authenticate(all, facts));
  facts = Good();
  facts.basic->password = "guess";
  EXPECT_FALSE(Authenticate(all, facts));
  facts = Good();
  facts.basic.reset();
  EXPECT_FALSE(Authenticate(all, facts));
}

TEST_F(AuthenticateTest, HalfConfiguredOrEmptyEntriesAcceptNothing) {
  PartnerCredentials user_only;
  user_only.basic_user = "partner";
  PartnerCredentials hash_only;
  hash_only.basic_password_hash = *hash_;
  RequestFacts facts = Good();
  EXPECT_FALSE(Authenticate(user_only, facts));
  EXPECT_FALSE(Authenticate(hash_only, facts));
  // Now the request's user equals the unset basic_user and the password fits the hash, yet the
  // request is refused: a hash without a configured user admits nobody.
  facts.basic->user.clear();
  EXPECT_FALSE(Authenticate(hash_only, facts));
  // An empty name in the list does not match a request without a certificate.
  PartnerCredentials empty_subject;
  empty_subject.client_subjects = {""};
  facts = Good();
  facts.client_subject.clear();
  // This alternative name equals the configured entry byte for byte, so only a rule that skips
  // empty names refuses it.
  facts.client_sans = {""};
  EXPECT_FALSE(Authenticate(empty_subject, facts));
}

TEST_F(AuthenticateTest, NoneConfigured) {
  const PartnerCredentials none;
  EXPECT_FALSE(none.any());
  // Every configured credential (of none) is satisfied; whether that admits the partner is the
  // caller's choice through any().
  EXPECT_TRUE(Authenticate(none, RequestFacts{}));
}

TEST(MaskTest, HidesSecrets) {
  // Empty stays empty, so an unset secret can be told from a set one; other values give the same
  // three stars, which hides their length too.
  EXPECT_EQ(Mask(""), "");
  EXPECT_EQ(Mask("$y$j9T$abc$def"), "***");
  EXPECT_EQ(Mask("x"), "***");
}

}  // namespace
}  // namespace auth
