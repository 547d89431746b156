/* sensorgate-sealed-frame: prints the sealed frame that the reference encoder makes, in
 * hexadecimal, for checking firmware and the server against each other. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sealed_frame.h"

static int unhex(const char* text, uint8_t* out, size_t room, size_t* length) {
  const size_t digits = strlen(text);
  if (digits % 2 != 0 || digits / 2 > room) return -1;
  for (size_t i = 0; i < digits / 2; ++i) {
    unsigned byte = 0;
    if (sscanf(text + 2 * i, "%2x", &byte) != 1) return -1;
    out[i] = (uint8_t)byte;
  }
  *length = digits / 2;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: sensorgate-sealed-frame ID KEY-HEX COUNTER PLAINTEXT-HEX\n");
    return 2;
  }
  char* end = NULL;
  const unsigned long id = strtoul(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || id > 65535) {
    fprintf(stderr, "sensorgate-sealed-frame: bad ID %s\n", argv[1]);
    return 2;
  }
  const unsigned long long counter = strtoull(argv[3], &end, 10);
  if (*argv[3] == '\0' || *argv[3] == '-' || *end != '\0') {
    fprintf(stderr, "sensorgate-sealed-frame: bad counter %s\n", argv[3]);
    return 2;
  }
  static uint8_t key[32], plaintext[SEALED_FRAME_MAX_PLAINTEXT];
  static uint8_t frame[SEALED_FRAME_MAX_PLAINTEXT + SEALED_FRAME_OVERHEAD];
  size_t key_length = 0, plaintext_length = 0;
  if (unhex(argv[2], key, sizeof key, &key_length) != 0 ||
      unhex(argv[4], plaintext, sizeof plaintext, &plaintext_length) != 0) {
    fprintf(stderr, "sensorgate-sealed-frame: the key and the plaintext are hexadecimal\n");
    return 2;
  }
  const int length = sealed_frame_encode(frame, sizeof frame, (uint16_t)id, key, key_length,
                                         counter, plaintext, plaintext_length);
  if (length < 0) {
    fprintf(stderr,
            "sensorgate-sealed-frame: the key takes 16, 24 or 32 bytes, the plaintext 5 to %d\n",
            SEALED_FRAME_MAX_PLAINTEXT);
    return 1;
  }
  for (int i = 0; i < length; ++i) printf("%02x", frame[i]);
  printf("\n");
  return 0;
}
