#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/config/etcdclient.h"

/// Reads the registry from etcd into config at start, before the loops run (blocking, within the
/// client's time limits); with etcd away, from registryCacheFile, saying so. Puts the registry on
/// etcd (setRegistryOnEtcd). Ends the process when neither etcd nor the local copy can be read.
void loadRegistryFromEtcd(etcdClient& client);

/// Watches the registry from where loadRegistryFromEtcd left it and applies each change to config
/// as it comes (stateLock taken for each message, never across a request); keeps
/// registryCacheFile up to date; says once when etcd is lost and once when it is back, and reads
/// everything again when the watch cannot resume. Runs until the process ends.
boost::asio::awaitable<void> mirrorRegistry(etcdClient& client);

/// Whether the mirror reaches etcd now.
bool registryConnected();
/// The etcd revision the registry in config reflects (0 before the first read of etcd).
std::int64_t registryRevision();
