/*
 * Exercises the bcrypt functions with a fixed vector, with hashes from crypt itself and with
 * hashes they make on their own. checkPassword, verifyLogin and newPassword are compared on which
 * hashes count as usable and which bytes of a password matter. The fixture lowers the global
 * passwordCost for speed and puts 14 back, which the last test relies on.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/config/password.h"

namespace {

// Affects only hashes made by newPassword; verification takes the cost from the hash, so the fixed
// vector still runs at its own cost of 5.
class Bcrypt : public ::testing::Test {
 protected:
  void SetUp() override { passwordCost = 4; }
  void TearDown() override { passwordCost = 14; }
};

configAdmin withHash(byteField hash) {
  return configAdmin{"a", std::move(hash)};
}

// What crypt itself makes of a setting, for hashes of other methods that it would accept.
std::string cryptWith(const char* password, const char* setting) {
  // On the heap because crypt_data is large. crypt_rn returns a pointer into it, so the result is
  // copied into the string before data is released.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  return out ? out : "";
}

TEST_F(Bcrypt, KnownVectorVerifies) {
  auto admin = withHash("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  EXPECT_TRUE(checkPassword(admin, "U*U"));
  for (std::string_view wrong : {"", "U*", "U*U ", "u*u", "U*U\x01"}) {
    EXPECT_FALSE(checkPassword(admin, wrong)) << wrong;
  }
}

TEST_F(Bcrypt, OnlyBcryptHashesAreAccepted) {
  std::string des = cryptWith("pw", "ga");
  std::string md5 = cryptWith("pw", "$1$saltsalt$");
  std::string sha512 = cryptWith("pw", "$6$saltsalt$");
  // If the library did not support a method, its row would hold an empty hash and prove nothing
  // about refusing that method.
  ASSERT_FALSE(des.empty());
  ASSERT_FALSE(md5.empty());
  ASSERT_FALSE(sha512.empty());
  struct row {
    const char* name;
    byteField hash;
  };
  // The three foreign hashes really belong to "pw", so a check that merely ran crypt and compared
  // the output would accept them.
  const std::vector<row> rows = {
      {"no hash", std::nullopt},
      {"empty hash", ""},
      {"garbage, taken by crypt as a DES salt", "garbage"},
      {"a DES hash of the very password", des},
      {"an MD5 hash of the very password", md5},
      {"a SHA-512 hash of the very password", sha512},
      {"bcrypt prefix without the rest", "$2a$"},
      {"bcrypt cut short", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0Xou"},
  };
  for (const auto& r : rows) {
    EXPECT_FALSE(checkPassword(withHash(r.hash), "pw")) << r.name;
    EXPECT_FALSE(checkPassword(withHash(r.hash), "")) << r.name;
    auto account = withHash(r.hash);
    EXPECT_FALSE(verifyLogin(&account, "pw")) << r.name;
  }
}

// A login check answers as the bcrypt check does; no account, or one whose hash bcrypt cannot
// use, fails (after a check against a stand-in hash, which no password matches).
TEST_F(Bcrypt, LoginsVerifyOnlyAgainstUsableHashes) {
  configAdmin admin = withHash(std::nullopt);
  ASSERT_EQ(newPassword(admin, "pw"), std::nullopt);
  EXPECT_TRUE(verifyLogin(&admin, "pw"));
  EXPECT_FALSE(verifyLogin(&admin, "wrong"));
  EXPECT_FALSE(verifyLogin(nullptr, "pw"));
  EXPECT_FALSE(verifyLogin(nullptr, ""));
  std::string costOutOfRange = *admin.Hash;
  // In "$2a$04$" the cost is the two digits at index 4. With "99" the hash keeps its shape and
  // length but goes beyond bcrypt's highest cost, 31.
  costOutOfRange.replace(4, 2, "99");
  auto odd = withHash(costOutOfRange);
  EXPECT_FALSE(verifyLogin(&odd, "pw"));
  auto vector = withHash("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
  EXPECT_TRUE(verifyLogin(&vector, "U*U"));
}

TEST_F(Bcrypt, NewPasswordHashesWithVersionAndCost) {
  configAdmin admin = withHash(std::nullopt);
  ASSERT_EQ(newPassword(admin, "correct horse"), std::nullopt);
  ASSERT_TRUE(admin.Hash);
  // Seven characters of prefix and cost, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(admin.Hash->size(), 60u);
  EXPECT_TRUE(admin.Hash->starts_with("$2a$04$")) << *admin.Hash;
  EXPECT_TRUE(checkPassword(admin, "correct horse"));
  EXPECT_FALSE(checkPassword(admin, "correct horsE"));

  configAdmin again = withHash(std::nullopt);
  ASSERT_EQ(newPassword(again, "correct horse"), std::nullopt);
  // The same password at the same cost can differ only by its salt.
  EXPECT_NE(*again.Hash, *admin.Hash) << "salt not fresh";
}

TEST_F(Bcrypt, OtherVersionsAndCostsVerify) {
  for (const char* prefix : {"$2b$", "$2y$"}) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null source with length 0 makes the library draw the salt's random bytes itself.
    ASSERT_NE(crypt_gensalt_rn(prefix, 5, nullptr, 0, setting, sizeof setting), nullptr);
    std::string hash = cryptWith("pw", setting);
    ASSERT_TRUE(hash.starts_with(prefix));
    EXPECT_TRUE(checkPassword(withHash(hash), "pw")) << prefix;
    EXPECT_FALSE(checkPassword(withHash(hash), "pW")) << prefix;
  }
}

TEST_F(Bcrypt, LongPasswordsCountByTheirFirst72Bytes) {
  std::string eighty(80, 'p');
  // The bytes run from 33 to 112 without repeating, so no part of the password looks like another
  // and a shifted or shortened key cannot match by chance.
  for (int i = 0; i < 80; ++i) eighty[i] = static_cast<char>('!' + i);
  configAdmin admin = withHash(std::nullopt);
  ASSERT_EQ(newPassword(admin, eighty), std::nullopt);
  EXPECT_TRUE(checkPassword(admin, eighty));
  EXPECT_TRUE(checkPassword(admin, eighty.substr(0, 72)));
  EXPECT_TRUE(checkPassword(admin, eighty.substr(0, 72) + "something else"));
  // The 72nd byte still counts, which fixes the cut at exactly 72 and not somewhere below.
  EXPECT_FALSE(checkPassword(admin, eighty.substr(0, 71)));

  // crypt refuses 512 bytes and more; such a password must still work.
  std::string huge = eighty.substr(0, 72) + std::string(1000, 'x');
  EXPECT_TRUE(checkPassword(admin, huge));
  configAdmin big = withHash(std::nullopt);
  ASSERT_EQ(newPassword(big, huge), std::nullopt);
  EXPECT_TRUE(checkPassword(big, huge));
  EXPECT_TRUE(checkPassword(big, eighty));
}

TEST_F(Bcrypt, HashAndVerifyAgreeOnNulBytes) {
  // The length is given explicitly; built from the literal alone, the string would stop at the NUL
  // and hold just "abc".
  const std::string withNul("abc\0def", 7);
  configAdmin admin = withHash(std::nullopt);
  ASSERT_EQ(newPassword(admin, withNul), std::nullopt);
  EXPECT_TRUE(checkPassword(admin, withNul));
  // bcrypt keys are C strings: the bytes after a NUL never counted.
  EXPECT_TRUE(checkPassword(admin, "abc"));
  EXPECT_FALSE(checkPassword(admin, "abcdef"));
}

// A plain TEST, since the fixture would set the cost to 4. The first assertion also fails if an
// earlier test in the process left another cost behind.
TEST(BcryptDefaultCost, NewHashesUseCost14) {
  ASSERT_EQ(passwordCost, 14);
  configAdmin admin{"admin", std::nullopt};
  ASSERT_EQ(newPassword(admin, "pw"), std::nullopt);
  EXPECT_TRUE(admin.Hash->starts_with("$2a$14$")) << *admin.Hash;
  EXPECT_TRUE(checkPassword(admin, "pw"));
}

}  // namespace
