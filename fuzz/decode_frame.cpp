// Any key and payload: decodeFrame never crashes, reports the documented fault, and what it
// decodes is the payload decrypted (encrypting the plaintext again gives the payload back).

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/server/devicelink.h"

namespace {

// The key must be 16, 24 or 32 bytes long: any other length falls through to AES-256, which reads
// 32 bytes from it. The iv must point at 16 bytes, and plain must be a whole number of 16-byte
// blocks.
std::string encrypt(std::string_view key, const std::uint8_t* iv, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(plain.size(), '\0');
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // With padding off, CBC turns each full block into one block, so a single update fills out
  // exactly and no final call is needed.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t id = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  // Key lengths run from 0 to 39, so the three valid sizes and many wrong ones occur: a byte of 56
  // asks for 56 % 40 = 16. The cap keeps the key inside the input.
  const std::size_t keyLength = std::min<std::size_t>(data[2] % 40, size - 3);
  std::string key(reinterpret_cast<const char*>(data) + 3, keyLength);
  std::span<const std::uint8_t> payload(data + 3 + keyLength, size - 3 - keyLength);

  decodedFrame frame = decodeFrame(id, key, payload);
  const bool goodKey = key.size() == 16 || key.size() == 24 || key.size() == 32;
  // The order of these checks fixes which fault wins: a bad key is expected even when the payload
  // is also too short.
  if (!goodKey) {
    if (frame.fault != frameFault::badKey) std::abort();
    return 0;
  }
  if (payload.size() < 16) {
    if (frame.fault != frameFault::shortPayload) std::abort();
    return 0;
  }
  if ((payload.size() - 16) % 16 != 0) {
    if (frame.fault != frameFault::partialBlock) std::abort();
    return 0;
  }
  // The first 16 payload bytes are the IV, so the plaintext is that much shorter.
  if (frame.plaintext.size() != payload.size() - 16) std::abort();
  std::string_view cipher(reinterpret_cast<const char*>(payload.data()) + 16, payload.size() - 16);
  if (encrypt(key, payload.data(), frame.plaintext) != cipher) std::abort();
  // Only a payload that is just the IV gets here, since whole blocks give 0 or at least 16 bytes.
  if (frame.plaintext.size() < 5) {
    if (frame.fault != frameFault::emptyPlaintext) std::abort();
    return 0;
  }
  if (frame.fault != frameFault::none || frame.msg.id != id) std::abort();
  const auto* p = reinterpret_cast<const std::uint8_t*>(frame.plaintext.data());
  // Little-endian: 01 02 00 80 gives 0x80000201. The top byte is widened before the shift, as it
  // could otherwise reach the sign bit of an int.
  const std::uint32_t acc = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  if (frame.msg.acc != acc || frame.msg.light != (p[4] != 0)) std::abort();
  return 0;
}
