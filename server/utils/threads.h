#pragma once

#include <optional>
#include <string_view>

/// The environment variable that sets the number of io threads.
inline constexpr const char* ioThreadsVariable = "SENSORGATE_THREADS";

/// More io threads than this bring no more frames a second: 256 boards flooding, medians of
/// three 5-second runs, 245k frames/s on 2 threads, 315k on 4, 320k on 6, 345k on 8, the
/// last three within each other's spread.
inline constexpr unsigned ioThreadsThatScale = 4;

/// The CPUs the process may run on: its affinity mask, which taskset and systemd's
/// CPUAffinity= set; at least 1.
unsigned allowedCpus();

/// A thread count as the variable gives it: a decimal number from 1 to 256; absent otherwise.
std::optional<unsigned> parseThreadCount(std::string_view text);

/// The io threads to run: the count set, or else one per allowed CPU up to ioThreadsThatScale.
unsigned ioThreadCount(std::optional<unsigned> set, unsigned cpus);
