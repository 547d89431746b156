#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/errors.h"

/// Where a shared registry lives: etcd members ("host:port", tried in this order) and the key
/// prefix under which the records are kept (begins with "/", never ends with one).
struct etcdTarget {
  std::vector<std::string> Endpoints;
  std::string Prefix;

  friend bool operator==(const etcdTarget&, const etcdTarget&) = default;
};

/// Reads "etcd://host:port,host:port/prefix" (a port left out is 2379; an IPv6 address in
/// brackets); the reason it is unusable otherwise.
errorValue parseEtcdTarget(std::string_view text, etcdTarget& out);

/// One key with its value and the revision of its latest change.
struct etcdKeyValue {
  std::string Key;
  std::string Value;
  std::int64_t ModRevision = 0;

  friend bool operator==(const etcdKeyValue&, const etcdKeyValue&) = default;
};

/// One page of a range: its keys in key order, whether more follow, the store's revision.
struct etcdRange {
  std::vector<etcdKeyValue> Kvs;
  bool More = false;
  std::int64_t Revision = 0;
};

/// The end of the range of every key that begins with prefix (etcd's range_end): the prefix
/// with its last byte below 0xff raised by one and what follows it dropped; "\0" (every key) for
/// a prefix of only 0xff bytes or none.
std::string prefixRangeEnd(std::string_view prefix);

/// The body of /v3/kv/range for [key, rangeEnd) at revision (0: the newest), at most limit keys
/// (0: no limit).
std::string encodeRangeRequest(std::string_view key, std::string_view rangeEnd,
                               std::int64_t revision, std::int64_t limit);
/// Reads the answer of /v3/kv/range.
errorValue decodeRangeAnswer(std::string_view body, etcdRange& out);

/// A condition of a transaction: the key's mod_revision equals ModRevision (0: it does not
/// exist).
struct etcdCompare {
  std::string Key;
  std::int64_t ModRevision = 0;

  friend bool operator==(const etcdCompare&, const etcdCompare&) = default;
};

/// One write of a transaction: a put of Value, or a delete when there is no value.
struct etcdWrite {
  std::string Key;
  std::optional<std::string> Value;

  friend bool operator==(const etcdWrite&, const etcdWrite&) = default;
};

/// What a transaction came to: whether every compare held (and so the writes were made) and the
/// store's revision after it.
struct etcdTxnResult {
  bool Succeeded = false;
  std::int64_t Revision = 0;
};

/// The body of /v3/kv/txn: the writes if every compare holds, nothing otherwise.
std::string encodeTxnRequest(const std::vector<etcdCompare>& compares,
                             const std::vector<etcdWrite>& writes);
/// Reads the answer of /v3/kv/txn.
errorValue decodeTxnAnswer(std::string_view body, etcdTxnResult& out);

/// The body of /v3/watch for [key, rangeEnd) from startRevision on.
std::string encodeWatchRequest(std::string_view key, std::string_view rangeEnd,
                               std::int64_t startRevision);

/// One change seen by a watch: a put (the key's new value) or a delete (Value empty).
struct etcdWatchEvent {
  bool Deleted = false;
  etcdKeyValue Kv;

  friend bool operator==(const etcdWatchEvent&, const etcdWatchEvent&) = default;
};

/// One message of a watch stream.
struct etcdWatchMessage {
  std::int64_t Revision = 0;  ///< the store's revision in the message's header
  bool Created = false;
  /// The watch ended; with CompactRevision set because the revision asked for is compacted.
  bool Canceled = false;
  std::int64_t CompactRevision = 0;
  std::string CancelReason;
  std::vector<etcdWatchEvent> Events;
};

/// Reads one line of the watch stream.
errorValue decodeWatchMessage(std::string_view line, etcdWatchMessage& out);

/// The body of /v3/auth/authenticate.
std::string encodeAuthRequest(std::string_view user, std::string_view password);
/// Reads the token out of the answer of /v3/auth/authenticate.
errorValue decodeAuthAnswer(std::string_view body, std::string& token);

/// What an answer of etcd's gateway that is not a success says: its gRPC code (0 when it has
/// none) and its text.
struct etcdFailure {
  int Code = 0;
  std::string Message;
};
/// Reads an error answer ({"error": ..., "code": ...}); a body that is not one gives Code 0 and
/// the body's beginning as the message.
etcdFailure decodeFailure(std::string_view body);

/// gRPC's code for a token that expired or that the member does not know.
inline constexpr int etcdCodeUnauthenticated = 16;

/// Cuts a watch stream into its lines, holding at most a bounded amount of an unfinished one.
class etcdLineSplitter {
 public:
  explicit etcdLineSplitter(std::size_t maxLine) : MaxLine(maxLine) {}
  /// Takes bytes of the stream; false when a line grows beyond the bound (the stream is unusable).
  bool feed(std::string_view bytes);
  /// The next whole line without its line break, if one is in.
  std::optional<std::string> next();

 private:
  std::size_t MaxLine;
  std::string Held;
  std::size_t Start = 0;
};
