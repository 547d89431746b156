#include "server/server/transport.h"

#include <atomic>

namespace {

constinit std::atomic<const httpTransport*> chosen{&ownHttpTransport};

}  // namespace

const httpTransport& forwarderTransport() {
  return *chosen.load(std::memory_order_relaxed);
}

void chooseForwarderTransport(const httpTransport& transport) {
  chosen.store(&transport, std::memory_order_relaxed);
}
