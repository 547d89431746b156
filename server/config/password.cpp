#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "server/config/password.h"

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
