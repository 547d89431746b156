/* Shared by the load generator and the reference receiver: the boards of a benchmark run and
   their keys are derived, not stored, so both sides and the config writer in bench/run agree. */
#ifndef SENSORGATE_BENCH_BENCHKEYS_H
#define SENSORGATE_BENCH_BENCHKEYS_H

#include <stdint.h>
#include <time.h>

/* The AES-128 key of board id. bench/run writes the same formula into config.json. */
static inline void benchKey(unsigned id, unsigned char key[16]) {
  for (unsigned j = 0; j < 16; ++j) key[j] = (unsigned char)(id * 131u + j * 17u + 7u);
}

/* The board that connection index i speaks for: boards are numbered from 1. */
static inline unsigned benchBoardOf(unsigned i, unsigned boards) {
  return 1 + i % boards;
}

static inline uint64_t benchNowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

#endif
