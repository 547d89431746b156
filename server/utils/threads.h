#pragma once

#include <optional>
#include <string_view>

/// The environment variable that sets the number of io threads.
inline constexpr const char* ioThreadsVariable = "SENSORGATE_THREADS";

/// More io threads than this bring few more frames a second: 256 boards flooding with 32-byte
/// payloads, 392k frames/s on 4 threads and 436k on 8, where the shared console and state locks
/// keep half of the threads waiting (1 KiB payloads: 340k and 509k; bench/README.md).
inline constexpr unsigned ioThreadsThatScale = 4;

/// The CPUs the process may run on: its affinity mask, which taskset and systemd's
/// CPUAffinity= set; at least 1.
unsigned allowedCpus();

/// A thread count as the variable gives it: a decimal number from 1 to 256; absent otherwise.
std::optional<unsigned> parseThreadCount(std::string_view text);

/// The io threads to run: the count set, or else one per allowed CPU up to ioThreadsThatScale.
unsigned ioThreadCount(std::optional<unsigned> set, unsigned cpus);
