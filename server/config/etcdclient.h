#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/config/etcd.h"
#include "server/utils/errors.h"

/// The setting that puts the registry on etcd ("etcd://host:port,host:port/prefix").
inline constexpr const char* registryVariable = "SENSORGATE_REGISTRY";
/// The etcd user, when etcd's authentication is on.
inline constexpr const char* etcdUserVariable = "SENSORGATE_ETCD_USER";
/// A file that holds the etcd user's password (one line).
inline constexpr const char* etcdPasswordFileVariable = "SENSORGATE_ETCD_PASSWORD_FILE";
/// Files of the CA that signs the members' certificates, and of the client's certificate and key.
inline constexpr const char* etcdCaVariable = "SENSORGATE_ETCD_CA";
inline constexpr const char* etcdCertVariable = "SENSORGATE_ETCD_CERT";
inline constexpr const char* etcdKeyVariable = "SENSORGATE_ETCD_KEY";

/// How to reach etcd and how much of it to take.
struct etcdSettings {
  etcdTarget Target;
  std::string User;  ///< empty: no authentication
  std::string Password;
  std::chrono::milliseconds Limit = std::chrono::seconds(5);  ///< one request, connect included
  std::size_t MaxAnswer = std::size_t{8} << 20;  ///< an answer's body, or one watch message
  std::int64_t PageSize = 1000;                  ///< keys per range request
};

/// Reads the registry settings from the environment: nothing when SENSORGATE_REGISTRY is unset
/// or empty (the registry is config.json), otherwise the settings or why they are unusable.
errorValue etcdSettingsFromEnvironment(std::optional<etcdSettings>& out);
/// Reads the user, the password file and the TLS settings of etcd from the environment into
/// settings; why they are unusable otherwise.
errorValue etcdCredentialsFromEnvironment(etcdSettings& settings);

/// Every key under a prefix, read at one revision.
struct etcdSnapshot {
  errorValue Error;
  std::vector<etcdKeyValue> Kvs;  ///< in key order
  std::int64_t Revision = 0;
};

/// What a transaction came to; Error when etcd could not be asked or refused the request.
struct etcdTxnOutcome {
  errorValue Error;
  etcdTxnResult Result;
};

/// Why a watch ended.
struct etcdWatchEnd {
  errorValue Error;        ///< etcd was away or answered with something unusable
  bool Idle = false;       ///< nothing came within the idle time; resume from Next
  bool Compacted = false;  ///< the revision asked for is gone: read everything again
  std::int64_t Next = 0;   ///< the revision to watch from to miss nothing
  bool Opened = false;     ///< a member took the watch (etcd was reached)
  /// etcd answered, but with a stream that cannot be followed (a message beyond MaxAnswer or
  /// unreadable, a watch it cancelled): a full read does not depend on it.
  bool Unusable = false;
};

/// A client of etcd's v3 JSON gateway over HTTP/1.1, one connection per request (a watch keeps
/// its own). Members are tried in order from the one that answered last. Thread-safe; runs on the
/// calling coroutine's executor; the client outlives the coroutines that use it.
class etcdClient {
 public:
  explicit etcdClient(etcdSettings settings);

  const etcdSettings& settings() const { return Settings; }

  /// Every key that begins with prefix, in pages of PageSize keys at the first page's revision.
  boost::asio::awaitable<etcdSnapshot> readPrefix(std::string prefix);
  /// The writes, made only when every compare holds.
  boost::asio::awaitable<etcdTxnOutcome> txn(std::vector<etcdCompare> compares,
                                             std::vector<etcdWrite> writes);
  /// Watches the keys that begin with prefix from revision from on, calling onMessage for each
  /// message that carries events, until etcd goes away, the revision is compacted, or nothing
  /// came for idle.
  boost::asio::awaitable<etcdWatchEnd> watch(
      std::string prefix, std::int64_t from, std::chrono::milliseconds idle,
      std::function<void(const etcdWatchMessage&)> onMessage);

  /// One HTTP answer of the gateway.
  struct answer {
    errorValue Error;  ///< no member answered
    unsigned Status = 0;
    std::string Body;
  };
  /// Posts a JSON body to path ("/v3/kv/range") on the first member that answers, with the
  /// authentication token when there is a user (fetched, and fetched again once when it expired).
  boost::asio::awaitable<answer> post(std::string path, std::string body);

 private:
  boost::asio::awaitable<answer> postOnce(const std::string& path, const std::string& body,
                                          const std::string& token);
  boost::asio::awaitable<errorValue> authenticate(std::string& token);
  std::string currentToken();

  etcdSettings Settings;
  std::atomic<std::size_t> Preferred{0};
  std::mutex TokenLock;
  std::string Token;  // guarded by TokenLock
};
