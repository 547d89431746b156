#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config.h"
#include "server/config/etcd.h"
#include "server/utils/errors.h"
#include "server/utils/timefmt.h"

// Each gateway's LastSeen times under <prefix>/lastseen/<gateway>/<shard>: 256 shards by the
// board ID's high byte, each a text of "id time" lines, so that one shard holds at most 256
// boards (about 11 KB) and a whole fleet is two transactions of 128 writes.

/// The setting that names this gateway in etcd (default: the host name).
inline constexpr const char* gatewayNameVariable = "SENSORGATE_GATEWAY_NAME";
/// The setting of the seconds between two writes of LastSeen to etcd (default 10).
inline constexpr const char* lastSeenIntervalVariable = "SENSORGATE_LASTSEEN_INTERVAL";

/// A gateway's name can be one part of a key: 1 to 64 letters, digits, '-', '_' or '.', and not
/// "." or "..".
bool validGatewayName(std::string_view name);

/// Reads this gateway's name (default: the host name) and the interval of its LastSeen writes
/// (default 10 s, 1 to 3600) from the environment; why they are unusable otherwise.
errorValue gatewaySettingsFromEnvironment(std::string& name, std::chrono::seconds& interval);

/// The shards a gateway's times are cut into.
inline constexpr std::size_t lastSeenShards = 256;
/// The shard that holds a board's time.
inline constexpr std::size_t lastSeenShardOf(std::uint16_t id) {
  return id >> 8;
}

/// The key of one shard of a gateway's times, and the prefix of every gateway's.
std::string lastSeenKey(std::string_view prefix, std::string_view gateway, std::size_t shard);
std::string lastSeenPrefix(std::string_view prefix);

/// Board ID → the latest time it was seen.
using lastSeenMap = std::map<std::uint16_t, timeStamp>;

/// A shard's value: one "id time" line a board, in ID order (time as RFC 3339).
std::string encodeLastSeenShard(const lastSeenMap& times);
/// Reads a shard's value into out (merged latest-wins with what out holds); the error on the
/// first line that cannot be read (the lines before it are kept).
errorValue decodeLastSeenShard(std::string_view text, lastSeenMap& out);

/// Whether the key is a shard of some gateway's times under prefix (as lastSeenKey writes it);
/// its gateway and its shard when it is.
bool isLastSeenKey(std::string_view prefix, std::string_view key, std::string* gateway = nullptr,
                   std::size_t* shard = nullptr);

/// The later instant of two times (a tie keeps a); zeroTime never wins over a time.
timeStamp laterSeen(const timeStamp& a, const timeStamp& b);

/// Merges from into into, latest wins per board.
void mergeLastSeen(lastSeenMap& into, const lastSeenMap& from);

/// The values of a gateway's shards for the times given (empty text for a shard without a
/// board).
std::array<std::string, lastSeenShards> lastSeenShardTexts(const lastSeenMap& times);

/// The writes that bring a gateway's keys from what was written to what is wanted: a put of
/// each shard whose text changed, a delete of one that became empty. Unconditional: only this
/// gateway writes its keys.
std::vector<etcdWrite> lastSeenWrites(std::string_view prefix, std::string_view gateway,
                                      const std::array<std::string, lastSeenShards>& written,
                                      const std::array<std::string, lastSeenShards>& wanted);

/// The times of every lastseen key among kvs, all gateways merged; unreadable lines are
/// reported through the returned errors (one a key) and skipped.
lastSeenMap lastSeenOfKeys(std::string_view prefix, const std::vector<etcdKeyValue>& kvs,
                           std::vector<std::string>* errors = nullptr);

/// Raises each board's LastSeen in c to the time of times when later (never moves one back).
void applyLastSeen(configMain& c, const lastSeenMap& times);
