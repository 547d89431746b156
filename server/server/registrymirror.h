#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/config/config.h"
#include "server/config/etcdclient.h"
#include "server/utils/errors.h"

/// Reads the registry from etcd into config at start, before the loops run (blocking, within the
/// client's time limits); with etcd away, from registryCacheFile, saying so. Puts the registry on
/// etcd (setRegistryOnEtcd). Ends the process when neither etcd nor the local copy can be read.
void loadRegistryFromEtcd(etcdClient& client);

/// Watches the registry from where loadRegistryFromEtcd left it and applies each change to config
/// as it comes (stateLock taken for each message, never across a request); keeps
/// registryCacheFile up to date; says once when etcd is lost and once when it is back, and reads
/// everything again when the watch cannot resume. Runs until the process ends.
boost::asio::awaitable<void> mirrorRegistry(etcdClient& client);

/// Names this gateway in etcd (a name validGatewayName takes) and sets the pause between two
/// writes of its LastSeen there; called before loadRegistryFromEtcd.
void setGatewayName(std::string name, std::chrono::seconds interval);

/// Writes this gateway's LastSeen to etcd now, after the write in progress if any (the graceful
/// stop's last write); nothing while the registry is config.json. The error is said here too.
boost::asio::awaitable<errorValue> writeLastSeenAtStop();

/// The client loadRegistryFromEtcd was given, for the changes made through this gateway; null
/// while the registry is config.json.
etcdClient* registryClient();

/// Whether the mirror reaches etcd now.
bool registryConnected();
/// The etcd revision the registry in config reflects (0 before the first read of etcd).
std::int64_t registryRevision();

/// How committing a change of the registry ended.
enum class registryCommit {
  durable,      ///< etcd took it, and config holds it
  conflicting,  ///< a record it writes was changed meanwhile (here or on another gateway)
  unavailable,  ///< etcd could not be reached or refused it: nothing was changed
};
/// The outcome of commitRegistryChange, with the text for the administrator.
struct registryCommitOutcome {
  registryCommit Result = registryCommit::unavailable;
  std::string Text;
  std::int64_t Revision = 0;  ///< etcd's revision after a durable change
};

/// Commits the change that turns the registry before (as the caller read it from config) into
/// after, as one etcd transaction conditioned on the revisions this gateway read of every record
/// it writes; applies it to config once etcd took it. The caller has not changed config itself
/// and does not hold stateLock (it is taken for a moment before and after the request).
boost::asio::awaitable<registryCommitOutcome> commitRegistryChange(etcdClient& client,
                                                                   configMain before,
                                                                   configMain after);
