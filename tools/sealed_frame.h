/* The sealed frame of a sensorgate board, for firmware: copy this header and sealed_frame.c into
 * the firmware's sources and link Mbed TLS (its GCM module and AES).
 *
 * Frame: board ID (2 bytes), payload length L (2 bytes), then the payload: the frame counter
 * (8 bytes), the AES-GCM ciphertext of the plaintext (as long as the plaintext) and the 16-byte
 * tag. Every number is little-endian. The nonce is the ID, two zero bytes and the counter; the 4
 * header bytes are the associated data. The plaintext: accelerometer value (4 bytes), light flag
 * (1 byte), anything after it is ignored.
 *
 * The counter must rise with every frame the server accepts from the board, across reboots: see
 * sealed_frame_counter. */
#ifndef SENSORGATE_SEALED_FRAME_H
#define SENSORGATE_SEALED_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes a frame has beyond its plaintext: header, counter and tag. */
#define SEALED_FRAME_OVERHEAD (4 + 8 + 16)
/* The shortest plaintext the server takes: the value and the flag. */
#define SEALED_FRAME_MIN_PLAINTEXT 5
/* The longest plaintext: the payload length is 16 bits. */
#define SEALED_FRAME_MAX_PLAINTEXT (65535 - 8 - 16)

/* The counter of frame number frames_since_boot (0, 1, ...) of the boot numbered boot_count:
 * a board stores boot_count once per boot (incremented, before its first frame) and counts its
 * frames in RAM, so that no frame needs a flash write. When frames_since_boot would wrap, store
 * the next boot count and go on from frame 0 as if the board had rebooted. */
static inline uint64_t sealed_frame_counter(uint32_t boot_count, uint32_t frames_since_boot) {
  return ((uint64_t)boot_count << 32) | frames_since_boot;
}

/* Writes the sealed frame of plaintext (5 to SEALED_FRAME_MAX_PLAINTEXT bytes) for board id
 * under key (16, 24 or 32 bytes) with counter into frame, which has room for frame_size bytes
 * (plaintext_length + SEALED_FRAME_OVERHEAD are needed). Returns the frame's length, or -1 when
 * an argument is out of range or the cipher fails. */
int sealed_frame_encode(uint8_t* frame, size_t frame_size, uint16_t id, const uint8_t* key,
                        size_t key_length, uint64_t counter, const uint8_t* plaintext,
                        size_t plaintext_length);

#ifdef __cplusplus
}
#endif

#endif
