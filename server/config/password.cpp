#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/config/password.h"
#include "server/utils/random.h"

int passwordCost = 14;

namespace {

// bcrypt reads a C string and only its first 72 bytes. Cutting at a NUL byte and at 72 bytes
// ourselves makes hashing and verifying see the same key, and keeps a long password from the
// length limit of crypt (512 bytes and more fail there).
std::string bcryptKey(std::string_view password) {
  auto nul = password.find('\0');
  if (nul != std::string_view::npos) password = password.substr(0, nul);
  return std::string(password.substr(0, 72));
}

bool isBcryptHash(std::string_view hash) {
  // Anything else would reach crypt as the setting of another method: "garbage" is a valid
  // DES salt there, and its output is no proof of the password.
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

constexpr std::string_view bcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The whole form a bcrypt check can accept: "$2a$", two digits of cost from 04 to 31, "$", then
// 53 characters of salt and hash. Anything else is refused before bcrypt runs.
bool usableHash(const byteField& hash) {
  if (!hash || hash->size() != 60 || !isBcryptHash(*hash) || (*hash)[6] != '$') return false;
  const char tens = (*hash)[4], ones = (*hash)[5];
  if (tens < '0' || tens > '3' || ones < '0' || ones > '9') return false;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < 4 || cost > 31) return false;
  return hash->find_first_not_of(bcryptAlphabet, 7) == std::string::npos;
}

// A hash of the cost that no password is known to match: a fresh salt and a random digest. It
// costs nothing to make, and checking a password against it costs what a real check costs.
const configAdmin& standIn(int cost) {
  static std::mutex lock;
  static std::map<int, configAdmin> made;
  std::lock_guard guard(lock);
  auto found = made.find(cost);
  if (found != made.end()) return found->second;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  std::string hash;
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) != nullptr)
    hash = std::string(setting) + RandString(31);
  return made.emplace(cost, configAdmin{"", hash}).first->second;
}

}  // namespace

bool checkPassword(const configAdmin& admin, std::string_view password) {
  if (!admin.Hash || !isBcryptHash(*admin.Hash)) return false;
  const std::string& hash = *admin.Hash;
  if (hash.find('\0') != std::string::npos || hash.size() >= CRYPT_OUTPUT_SIZE) return false;
  auto data = std::make_unique<crypt_data>();
  std::string key = bcryptKey(password);
  const char* result = crypt_rn(key.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (result == nullptr || result[0] == '*') return false;
  std::size_t n = std::strlen(result);
  // The hash is not secret, its length may leak; the bytes are compared in constant time.
  return n == hash.size() && CRYPTO_memcmp(result, hash.data(), n) == 0;
}

errorValue newPassword(configAdmin& admin, std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(passwordCost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return systemError("bcrypt salt", errno != 0 ? errno : EINVAL);
  }
  auto data = std::make_unique<crypt_data>();
  std::string key = bcryptKey(password);
  errno = 0;
  const char* result = crypt_rn(key.c_str(), setting, data.get(), sizeof(crypt_data));
  if (result == nullptr || result[0] == '*') {
    return systemError("bcrypt hash", errno != 0 ? errno : EINVAL);
  }
  admin.Hash = std::string(result);
  return std::nullopt;
}

bool verifyLogin(const configAdmin* account, std::string_view password) {
  if (account != nullptr && usableHash(account->Hash)) return checkPassword(*account, password);
  checkPassword(standIn(passwordCost), password);
  return false;
}
