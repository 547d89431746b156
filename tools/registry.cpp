// sensorgate-registry: moves a registry between config.json and etcd.
//
//   sensorgate-registry import [--replace] FILE etcd://host:port,.../prefix
//   sensorgate-registry export etcd://host:port,.../prefix > config.json

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/config/configjson.h"
#include "server/config/etcdclient.h"
#include "server/config/etcdregistry.h"
#include "server/config/lastseen.h"
#include "server/utils/random.h"

namespace asio = boost::asio;

namespace {

constexpr std::string_view usage =
    "Usage: sensorgate-registry import [--replace] FILE etcd://host:port,.../prefix\n"
    "       sensorgate-registry export etcd://host:port,.../prefix > config.json\n"
    "\n"
    "import loads the accounts, boards, secret and database setting of a config.json into an\n"
    "empty prefix (with --replace, over what the prefix holds: records the file does not have\n"
    "are deleted). export writes the registry under the prefix as a config.json on standard\n"
    "output. With etcd's authentication on, SENSORGATE_ETCD_USER and\n"
    "SENSORGATE_ETCD_PASSWORD_FILE name the user and the file holding its password.\n";

int fail(const std::string& text) {
  std::fprintf(stderr, "sensorgate-registry: %s\n", text.c_str());
  return 1;
}

template <class T>
T runBlocking(asio::io_context& io, asio::awaitable<T> task) {
  std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

errorValue clientFor(std::string_view url, std::optional<etcdClient>& out) {
  etcdSettings settings;
  if (auto err = parseEtcdTarget(url, settings.Target)) return std::string(url) + ": " + *err;
  if (auto err = etcdCredentialsFromEnvironment(settings)) return err;
  settings.Limit = std::chrono::seconds(30);
  out.emplace(std::move(settings));
  return std::nullopt;
}

// The records under the prefix, and the revision of each key that holds one.
struct readRegistry {
  configMain Registry;
  std::map<std::string, std::int64_t> Revisions;
};

errorValue readFrom(asio::io_context& io, etcdClient& client, readRegistry& out) {
  const std::string& prefix = client.settings().Target.Prefix;
  etcdSnapshot snapshot = runBlocking(io, client.readPrefix(prefix));
  if (snapshot.Error) return snapshot.Error;
  std::vector<etcdKeyValue> records;
  for (const etcdKeyValue& kv : snapshot.Kvs) {
    registryEdit edit;
    if (errorValue err = registryEditOf(prefix, {false, kv}, edit)) return err;
    if (edit.Kind == registryEdit::kind::none) continue;
    out.Revisions.emplace(kv.Key, kv.ModRevision);
    records.push_back(kv);
  }
  if (errorValue err = registryFromKeys(out.Registry, prefix, records)) return err;
  // Every gateway's LastSeen, the latest of them, as the boards' LastSeen in what is exported.
  applyLastSeen(out.Registry, lastSeenOfKeys(prefix, snapshot.Kvs));
  return std::nullopt;
}

int importFile(const std::string& file, std::string_view url, bool replace) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  configMain wanted;
  // No file can hold this secret; it stays only when the file has none.
  const std::string noSecret("\0none", 5);
  wanted.Secret = noSecret;
  // Exactly what the file holds: no built-in account, no secret of our own.
  if (auto err = decodeConfig(wanted, text)) return fail(file + ": " + *err + "; nothing imported");

  std::optional<etcdClient> client;
  if (auto err = clientFor(url, client)) return fail(*err);
  asio::io_context io;
  readRegistry now;
  if (auto err = readFrom(io, *client, now)) return fail(*err);
  if (!now.Revisions.empty() && !replace)
    return fail(std::string(url) + " already holds " + std::to_string(now.Revisions.size()) +
                " records: --replace to replace them");
  if (wanted.Secret == noSecret) {
    // A gateway would make up a secret of its own, and sessions would not move between them.
    wanted.Secret = now.Revisions.contains(registrySecretKey(client->settings().Target.Prefix))
                        ? now.Registry.Secret
                        : RandString(24);
  }

  registryTxn all =
      diffRegistries(now.Registry, wanted, client->settings().Target.Prefix, now.Revisions);
  std::size_t written = 0;
  for (registryTxn& part : splitTxn(all)) {
    const std::size_t size = part.Writes.size();
    etcdTxnOutcome outcome =
        runBlocking(io, client->txn(std::move(part.Compares), std::move(part.Writes)));
    if (outcome.Error)
      return fail(*outcome.Error + " (" + std::to_string(written) + " of " +
                  std::to_string(all.Writes.size()) + " records written)");
    if (!outcome.Result.Succeeded)
      return fail("the registry changed meanwhile: " + std::to_string(written) + " of " +
                  std::to_string(all.Writes.size()) + " records written; run again with --replace");
    written += size;
  }
  std::fprintf(stderr,
               "sensorgate-registry: %zu accounts and %zu boards in %s (%zu records written)\n",
               wanted.Admins.size(), wanted.Boards.size(), std::string(url).c_str(), written);
  return 0;
}

int exportTo(std::string_view url) {
  std::optional<etcdClient> client;
  if (auto err = clientFor(url, client)) return fail(*err);
  asio::io_context io;
  readRegistry now;
  if (auto err = readFrom(io, *client, now)) return fail(*err);
  if (!now.Revisions.contains(registrySecretKey(client->settings().Target.Prefix))) {
    // An empty secret would be taken as the secret: a new one is better than none.
    now.Registry.Secret = RandString(24);
    std::fprintf(stderr, "sensorgate-registry: no secret in %s: the file gets a new one\n",
                 std::string(url).c_str());
  }
  const std::string text = encodeConfig(now.Registry);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail("cannot write the registry to standard output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "import") {
    bool replace = args.size() == 4 && args[1] == "--replace";
    if (args.size() == 3 || replace)
      return importFile(std::string(args[args.size() - 2]), args.back(), replace);
  }
  if (args.size() == 2 && args[0] == "export") return exportTo(args[1]);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}
