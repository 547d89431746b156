#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config.h"
#include "server/config/etcd.h"
#include "server/utils/errors.h"

// The registry under a prefix in etcd, one key a record so that no request comes near etcd's
// 1.5 MiB limit whatever the fleet: <prefix>/users/<name>, <prefix>/boards/<id>,
// <prefix>/secret and <prefix>/database, each value the record's JSON as config.json has it.

/// The key of an account, a board, the secret and the database setting under prefix.
std::string registryUserKey(std::string_view prefix, std::string_view name);
std::string registryBoardKey(std::string_view prefix, std::uint16_t id);
std::string registrySecretKey(std::string_view prefix);
std::string registryDatabaseKey(std::string_view prefix);

/// Every record of c as its key under prefix and its value; no database setting gives no key.
std::map<std::string, std::string> registryToKeys(const configMain& c, std::string_view prefix);

/// Applies the keys read under prefix over c, as a configuration file is applied over the
/// defaults: records are added or replaced, the secret and the database set when present. Keys
/// under the prefix that hold no record (other kinds, such as per-gateway state) are left alone;
/// an unreadable record is the error (the others are still applied).
errorValue registryFromKeys(configMain& c, std::string_view prefix,
                            const std::vector<etcdKeyValue>& kvs);

/// One change of the live registry made by one key of etcd.
struct registryEdit {
  enum class kind { none, user, board, secret, database } Kind = kind::none;
  bool Deleted = false;
  std::string User;         ///< kind::user: the account's name
  std::uint16_t Board = 0;  ///< kind::board: the board's ID
  configMain Record;        ///< the record a put brings, in its map or field
};

/// What a key under prefix changes: kind::none for a key that holds no record; the error when
/// the value cannot be read.
errorValue registryEditOf(std::string_view prefix, const etcdWatchEvent& event, registryEdit& out);

/// The writes that turn the registry before into after, as one transaction's compares and
/// writes: each key written is conditioned on the revision it had when before was read (0: it
/// was not there), so that a change made meanwhile by anyone else makes the whole txn fail. A
/// board whose record differs only in LastSeen is not written.
struct registryTxn {
  std::vector<etcdCompare> Compares;
  std::vector<etcdWrite> Writes;
};
registryTxn diffRegistries(const configMain& before, const configMain& after,
                           std::string_view prefix,
                           const std::map<std::string, std::int64_t>& revisions);

/// Two board records register the same board the same way (LastSeen aside).
bool sameRegistration(const configBoard& a, const configBoard& b);

/// etcd's own limits on one transaction (its defaults, --max-txn-ops and a margin under
/// --max-request-bytes).
inline constexpr std::size_t etcdMaxTxnOps = 128;
inline constexpr std::size_t etcdMaxTxnBytes = std::size_t{1} << 20;

/// Cuts a transaction into ones of at most maxOps writes and about maxBytes of keys and values
/// each (a single larger write goes alone), every write keeping its compare when it has one; in
/// order.
std::vector<registryTxn> splitTxn(const registryTxn& txn, std::size_t maxOps = etcdMaxTxnOps,
                                  std::size_t maxBytes = etcdMaxTxnBytes);
