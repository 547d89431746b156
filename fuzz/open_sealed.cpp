// Any key and payload as a sealed frame: openSealedFrame never crashes, reports the documented
// fault, and a frame it opens is exactly the frame sealing its plaintext again makes (so nothing
// it hands out was altered). Opening it again on the same cipher gives the same outcome.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/server/devicelink.h"

namespace {

// The payload of the sealed frame of plaintext under key, header and counter.
std::string seal(std::string_view key, const std::array<std::uint8_t, 4>& header,
                 std::uint64_t counter, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  const auto nonce = sealedNonce(static_cast<std::uint16_t>(header[0] | header[1] << 8), counter);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(sealedCounterSize + plain.size() + sealedTagSize, '\0');
  for (std::size_t i = 0; i < sealedCounterSize; ++i)
    out[i] = static_cast<char>(counter >> (8 * i));
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + sealedCounterSize;
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, header.data(), 4) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), o + plain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealedTagSize),
                          o + plain.size()) != 1)
    std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t keyLength = std::min<std::size_t>(data[2] % 40, size - 3);
  std::string key(reinterpret_cast<const char*>(data) + 3, keyLength);
  std::span<const std::uint8_t> payload(data + 3 + keyLength, size - 3 - keyLength);
  if (payload.size() > 65535) return 0;
  const std::array<std::uint8_t, 4> header = {data[0], data[1],
                                              static_cast<std::uint8_t>(payload.size()),
                                              static_cast<std::uint8_t>(payload.size() >> 8)};

  frameCipher cipher;
  cipher.setKey(key);
  const openedFrame opened = openSealedFrame(header, cipher, payload);
  const openedFrame again = openSealedFrame(header, cipher, payload);
  if (again.fault != opened.fault || again.plaintext != opened.plaintext) std::abort();
  if (opened.fault != sealedFault::none && !opened.plaintext.empty()) std::abort();

  const bool goodKey = key.size() == 16 || key.size() == 24 || key.size() == 32;
  if (!goodKey) {
    if (opened.fault != sealedFault::badKey) std::abort();
    return 0;
  }
  if (payload.size() < sealedOverhead) {
    if (opened.fault != sealedFault::tooShort) std::abort();
    return 0;
  }
  if (opened.fault == sealedFault::badTag) return 0;
  if (payload.size() < sealedShortestPayload) {
    if (opened.fault != sealedFault::tooShort) std::abort();
    return 0;
  }
  if (opened.fault != sealedFault::none) std::abort();
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < sealedCounterSize; ++i)
    counter |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  if (opened.counter != counter) std::abort();
  const std::string_view sent(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (seal(key, header, counter, opened.plaintext) != sent) std::abort();
  const auto* p = reinterpret_cast<const std::uint8_t*>(opened.plaintext.data());
  const std::uint32_t acc = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  if (opened.msg.id != (header[0] | header[1] << 8) || opened.msg.acc != acc ||
      opened.msg.light != (p[4] != 0))
    std::abort();
  return 0;
}
