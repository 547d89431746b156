#include "server/utils/readiness.h"

#include <systemd/sd-daemon.h>

#include <atomic>

namespace {

// One datagram to a local socket, sent once in the process's life: nothing to wait for.
void tellOnce(std::atomic<bool>& told, const char* state) {
  if (told.exchange(true)) return;
  sd_notify(0, state);
}

std::atomic<bool> ready{false};
std::atomic<bool> stopping{false};

}  // namespace

void announceReady() {
  tellOnce(ready, "READY=1");
}

void announceStopping() {
  tellOnce(stopping, "STOPPING=1");
}
