/* The reference encoder of sealed board frames on Mbed TLS; see sealed_frame.h. */
#include "sealed_frame.h"

#include <mbedtls/gcm.h>

static void put_le(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

int sealed_frame_encode(uint8_t* frame, size_t frame_size, uint16_t id, const uint8_t* key,
                        size_t key_length, uint64_t counter, const uint8_t* plaintext,
                        size_t plaintext_length) {
  if (key_length != 16 && key_length != 24 && key_length != 32) return -1;
  if (plaintext_length < SEALED_FRAME_MIN_PLAINTEXT ||
      plaintext_length > SEALED_FRAME_MAX_PLAINTEXT)
    return -1;
  const size_t length = plaintext_length + SEALED_FRAME_OVERHEAD;
  if (frame_size < length) return -1;

  /* Header: the ID and the payload length L = counter + ciphertext + tag. */
  put_le(frame, id, 2);
  put_le(frame + 2, length - 4, 2);
  put_le(frame + 4, counter, 8);
  /* Nonce: the ID keeps two boards given the same key from ever using the same nonce. */
  uint8_t nonce[12] = {0};
  put_le(nonce, id, 2);
  put_le(nonce + 4, counter, 8);

  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, (unsigned)(key_length * 8));
  if (rc == 0)
    rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plaintext_length, nonce, sizeof nonce,
                                   frame, 4, plaintext, frame + 12, 16,
                                   frame + 12 + plaintext_length);
  mbedtls_gcm_free(&gcm);
  return rc == 0 ? (int)length : -1;
}
