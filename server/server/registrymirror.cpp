#include "server/server/registrymirror.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "server/config/config.h"
#include "server/config/configjson.h"
#include "server/config/etcdregistry.h"
#include "server/config/lastseen.h"
#include "server/server/boardstate.h"
#include "server/server/framecounters.h"
#include "server/utils/console.h"
#include "server/utils/metrics.h"
#include "server/utils/offload.h"
#include "server/utils/shutdown.h"

namespace asio = boost::asio;

namespace {

// A watch that has heard nothing for this long is opened again: so a member that froze or a
// link that went silent is noticed within it plus the client's time limit.
constexpr auto watchIdle = std::chrono::seconds(3);
constexpr auto retryPause = std::chrono::seconds(1);
// The local copy is written at most this often, so a burst of changes (an import) costs one
// write of the file, not one a change.
constexpr auto cacheInterval = std::chrono::seconds(1);
constexpr const char* builtInAdmin = "admin";

std::atomic<bool> connected{false};
std::atomic<std::int64_t> revisionSeen{0};
// Set once, before the loops run.
etcdClient* theClient = nullptr;
std::atomic<bool> cacheDirty{false};
// The keys read from etcd that hold a record, with the revision of their latest change; guarded
// by stateLock. A full read deletes what it no longer finds among them.
std::map<std::string, std::int64_t> known;

// This gateway's name in etcd and the pause between two writes of its LastSeen; set before the
// loops run.
std::string gatewayName;
std::chrono::seconds lastSeenInterval{10};
// The latest time every other gateway saw each board, as their keys in etcd say: a board's
// record from etcd starts from it, and this gateway writes only the times it saw later.
std::mutex seenLock;
lastSeenMap othersSeen;  // guarded by seenLock
// What this gateway's keys hold in etcd, as it wrote or read them: the shards' texts, which only
// the writer's coroutine touches, and their times.
std::array<std::string, lastSeenShards> writtenShards;
lastSeenMap ownWritten;  // guarded by seenLock
std::atomic<bool> lastSeenWriting{false};
bool lastSeenFailing = false;

// Merges other gateways' keys among the events (this gateway's own come back from its writes)
// into the live boards, never moving a LastSeen back.
void mergeSeenEvents(const std::string& prefix, const std::vector<etcdWatchEvent>& events) {
  lastSeenMap times;
  for (const etcdWatchEvent& event : events) {
    std::string gateway;
    if (event.Deleted || !isLastSeenKey(prefix, event.Kv.Key, &gateway) || gateway == gatewayName)
      continue;
    if (errorValue err = decodeLastSeenShard(event.Kv.Value, times))
      consoleError("Ignoring part of %s in etcd: %s\n", event.Kv.Key, *err);
  }
  if (times.empty()) return;
  {
    std::lock_guard lock(seenLock);
    mergeLastSeen(othersSeen, times);
  }
  stateHold hold;
  for (const auto& [id, seen] : times) {
    auto it = config.Boards.find(id);
    if (it == config.Boards.end() || !it->second) continue;
    const timeStamp raised = laterSeen(it->second->LastSeen, seen);
    if (raised == it->second->LastSeen) continue;
    it->second->LastSeen = raised;
    configChanged();
    boardChanged(id);
  }
}

timeStamp othersTime(std::uint16_t id) {
  std::lock_guard lock(seenLock);
  auto it = othersSeen.find(id);
  return it == othersSeen.end() ? zeroTime : it->second;
}

// Applies one edit to config; the caller holds stateLock.
void applyEdit(registryEdit& edit) {
  switch (edit.Kind) {
    case registryEdit::kind::user:
      if (edit.Deleted) {
        config.Admins.erase(edit.User);
      } else {
        config.Admins.insert_or_assign(edit.User, std::move(edit.Record.Admins.at(edit.User)));
      }
      break;
    case registryEdit::kind::board: {
      const std::uint16_t id = edit.Board;
      auto it = config.Boards.find(id);
      if (edit.Deleted) {
        if (it == config.Boards.end()) return;
        config.Boards.erase(it);
      } else {
        std::shared_ptr<configBoard> record = std::move(edit.Record.Boards.at(id));
        record->LastSeen = laterSeen(record->LastSeen, othersTime(id));
        if (it != config.Boards.end() && it->second) {
          record->LastSeen = laterSeen(record->LastSeen, it->second->LastSeen);
          if (sameRegistration(*record, *it->second)) return;
        }
        config.Boards.insert_or_assign(id, std::move(record));
      }
      boardChanged(id);
      // A board's frame counter goes with its key, as with a change made on this gateway.
      if (boardCounters().reset(id))
        consolePrint("Frame counter of board %d reset from etcd\n", id);
      break;
    }
    case registryEdit::kind::secret:
      // The web server took the secret when it was built: a new one counts from the next start.
      if (!edit.Deleted) config.Secret = std::move(edit.Record.Secret);
      break;
    case registryEdit::kind::database:
      config.Influx = edit.Deleted ? std::nullopt : std::move(edit.Record.Influx);
      break;
    case registryEdit::kind::none:
      return;
  }
  registryChanged();
  configChanged();
  cacheDirty.store(true, std::memory_order_relaxed);
}

// The edits that a batch of events makes; records that cannot be read are reported and skipped.
std::vector<std::pair<registryEdit, etcdKeyValue>> editsOf(
    const std::string& prefix, const std::vector<etcdWatchEvent>& events) {
  std::vector<std::pair<registryEdit, etcdKeyValue>> edits;
  edits.reserve(events.size());
  for (const etcdWatchEvent& event : events) {
    registryEdit edit;
    if (errorValue err = registryEditOf(prefix, event, edit)) {
      consoleError("Ignoring a record in etcd: %s\n", *err);
      continue;
    }
    if (edit.Kind != registryEdit::kind::none) edits.emplace_back(std::move(edit), event.Kv);
  }
  return edits;
}

// Applies the edits under stateLock, for a moment: their decoding was done before it.
void applyEdits(std::vector<std::pair<registryEdit, etcdKeyValue>>& edits, std::int64_t revision) {
  stateHold hold;
  for (auto& [edit, kv] : edits) {
    if (edit.Deleted) {
      known.erase(kv.Key);
    } else {
      known.insert_or_assign(kv.Key, kv.ModRevision);
    }
    applyEdit(edit);
  }
  if (revision > revisionSeen.load(std::memory_order_relaxed))
    revisionSeen.store(revision, std::memory_order_relaxed);
}

// The events that turn what is known into the snapshot: puts of what changed, deletes of what
// went. The caller holds stateLock.
std::vector<etcdWatchEvent> eventsToReach(const std::vector<etcdKeyValue>& snapshot) {
  std::vector<etcdWatchEvent> events;
  std::set<std::string> present;
  for (const etcdKeyValue& kv : snapshot) {
    present.insert(kv.Key);
    auto it = known.find(kv.Key);
    if (it == known.end() || it->second != kv.ModRevision) events.push_back({false, kv});
  }
  for (const auto& [key, rev] : known) {
    if (!present.contains(key)) events.push_back({true, {key, {}, rev}});
  }
  return events;
}

void applySnapshot(const std::string& prefix, const etcdSnapshot& snapshot) {
  std::vector<etcdWatchEvent> events;
  {
    stateHold hold;
    events = eventsToReach(snapshot.Kvs);
  }
  auto edits = editsOf(prefix, events);
  applyEdits(edits, snapshot.Revision);
  mergeSeenEvents(prefix, events);
}

void sayLost(const errorValue& why) {
  if (connected.exchange(false, std::memory_order_relaxed))
    consoleError("Lost etcd: %s; boards are served from the registry as last read (revision %d)\n",
                 why.value_or("no answer"), revisionSeen.load(std::memory_order_relaxed));
}

void sayBack() {
  if (!connected.exchange(true, std::memory_order_relaxed))
    consolePrint("etcd is back: the registry follows it again\n");
}

errorValue writeCache(const std::string& text) {
  return replaceFile(registryCacheFile, text, registryCacheFile);
}

asio::awaitable<void> keepCache() {
  asio::thread_pool disk(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(cacheInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!cacheDirty.exchange(false, std::memory_order_relaxed)) continue;
    std::string text;
    {
      stateHold hold;
      text = encodeConfig(config);
    }
    // The write and its syncs take the disk's time: off the network threads.
    auto job = [text = std::move(text)] { return writeCache(text); };
    errorValue err = co_await offload(disk, std::move(job));
    errCheck(err, "Failed to write %s", registryCacheFile);
    if (err) cacheDirty.store(true, std::memory_order_relaxed);
  }
}

template <class T>
T runBlocking(asio::awaitable<T> task) {
  asio::io_context io;
  std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// The times this gateway writes: those it saw later than every other gateway did, and for the
// others what it wrote before (so that its keys do not shrink when another gateway sees a board).
lastSeenMap ownTimes(const std::vector<std::pair<std::uint16_t, timeStamp>>& boards) {
  lastSeenMap mine;
  std::lock_guard lock(seenLock);
  for (const auto& [id, seen] : boards) {
    if (seen == zeroTime) continue;
    auto other = othersSeen.find(id);
    if (other == othersSeen.end() || laterSeen(other->second, seen) != other->second) {
      mine.emplace(id, seen);
    } else if (auto before = ownWritten.find(id); before != ownWritten.end()) {
      mine.emplace(id, before->second);
    }
  }
  return mine;
}

asio::thread_pool& lastSeenThread() {
  static asio::thread_pool pool(1);
  return pool;
}

// Writes the shards of this gateway's times that changed since the last write; one write at a
// time (the stop's waits for the interval's).
asio::awaitable<errorValue> writeLastSeenOnce(etcdClient& client) {
  const std::string prefix = client.settings().Target.Prefix;
  std::vector<std::pair<std::uint16_t, timeStamp>> boards;
  {
    stateHold hold;
    boards.reserve(config.Boards.size());
    for (const auto& [id, record] : config.Boards) {
      if (record) boards.emplace_back(id, record->LastSeen);
    }
  }
  // Encoding a large fleet takes milliseconds: off the network threads.
  auto encode = [boards = std::move(boards)] {
    lastSeenMap mine = ownTimes(boards);
    auto texts = lastSeenShardTexts(mine);
    return std::make_pair(std::move(mine), std::move(texts));
  };
  auto [mine, texts] = co_await offload(lastSeenThread(), std::move(encode));
  registryTxn all;
  all.Writes = lastSeenWrites(prefix, gatewayName, writtenShards, texts);
  std::vector<registryTxn> parts = splitTxn(all);
  errorValue failed;
  for (registryTxn& part : parts) {
    std::vector<etcdCompare> none;
    std::vector<etcdWrite> writes = part.Writes;
    etcdTxnOutcome done = co_await client.txn(std::move(none), std::move(writes));
    if (done.Error) {
      failed = done.Error;
      break;
    }
    for (const etcdWrite& write : part.Writes) {
      std::size_t shard = 0;
      if (isLastSeenKey(prefix, write.Key, nullptr, &shard)) writtenShards[shard] = texts[shard];
    }
  }
  if (!failed) {
    std::lock_guard lock(seenLock);
    ownWritten = std::move(mine);
  }
  co_return failed;
}

asio::awaitable<void> keepLastSeen(etcdClient& client) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(lastSeenInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopRequested()) co_return;
    lastSeenWriting.store(true);
    errorValue err = co_await writeLastSeenOnce(client);
    lastSeenWriting.store(false);
    if (err && !lastSeenFailing) {
      consoleError("Failed to write LastSeen to etcd: %s; kept here and tried again every %d s\n",
                   *err, lastSeenInterval.count());
    } else if (!err && lastSeenFailing) {
      consolePrint("LastSeen written to etcd again\n");
    }
    lastSeenFailing = static_cast<bool>(err);
  }
}

}  // namespace

namespace {

void registerRegistryMetrics(metricsRegistry& registry) {
  registry.family("sensorgate_registry_connected", "gauge", "1 while the registry's etcd answers.",
                  [](metricsText& out, std::int64_t) {
                    out.sample("sensorgate_registry_connected", "",
                               std::uint64_t{connected.load(std::memory_order_relaxed) ? 1u : 0u});
                  });
  registry.family(
      "sensorgate_registry_revision", "gauge", "The etcd revision the registry in use reflects.",
      [](metricsText& out, std::int64_t) {
        out.sample("sensorgate_registry_revision", "",
                   static_cast<std::uint64_t>(revisionSeen.load(std::memory_order_relaxed)));
      });
  // etcd away is no reason to take the gateway out of a balancer: its boards are still served.
  registry.healthNote([]() -> std::optional<std::string> {
    if (connected.load(std::memory_order_relaxed)) return std::nullopt;
    return "the registry's etcd is away: boards are served from the registry as last read "
           "(revision " +
           std::to_string(revisionSeen.load(std::memory_order_relaxed)) + ")";
  });
}

}  // namespace

namespace {

errorValue readCache(std::string& text) {
  int fd = ::open(registryCacheFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(std::string("open ") + registryCacheFile, errno);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return std::nullopt;
}

// Every gateway's times from etcd go into the boards; this gateway's own keys are what it wrote
// in an earlier run, from which it goes on.
void startFromLastSeen(const std::string& prefix, const std::vector<etcdKeyValue>& kvs) {
  std::vector<etcdKeyValue> others;
  for (const etcdKeyValue& kv : kvs) {
    std::string gateway;
    std::size_t shard = 0;
    if (!isLastSeenKey(prefix, kv.Key, &gateway, &shard)) continue;
    if (gateway != gatewayName) {
      others.push_back(kv);
      continue;
    }
    writtenShards[shard] = kv.Value;
    if (errorValue err = decodeLastSeenShard(kv.Value, ownWritten))
      consoleError("Ignoring part of %s in etcd: %s\n", kv.Key, *err);
  }
  std::vector<std::string> errors;
  othersSeen = lastSeenOfKeys(prefix, others, &errors);
  for (const std::string& err : errors) consoleError("Ignoring part of %s\n", err);
  applyLastSeen(config, ownWritten);
  applyLastSeen(config, othersSeen);
}

}  // namespace

void setGatewayName(std::string name, std::chrono::seconds interval) {
  gatewayName = std::move(name);
  lastSeenInterval = interval;
}

boost::asio::awaitable<errorValue> writeLastSeenAtStop() {
  if (theClient == nullptr) co_return std::nullopt;
  // etcd known away would hold the stop for the client's time limits on every member: the local
  // copy, saved just before, keeps the times for the next start instead.
  if (!connected.load(std::memory_order_relaxed)) {
    consoleError("LastSeen not written to etcd at the stop: etcd is away; %s keeps them\n",
                 registryCacheFile);
    co_return "etcd is away";
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (lastSeenWriting.load()) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  errorValue err = co_await writeLastSeenOnce(*theClient);
  if (err)
    consoleError("Failed to write LastSeen to etcd at the stop: %s; %s keeps them\n", *err,
                 registryCacheFile);
  co_return err;
}

etcdClient* registryClient() {
  return theClient;
}

void loadRegistryFromEtcd(etcdClient& client) {
  theClient = &client;
  setRegistryOnEtcd();
  registerRegistryMetrics(processMetrics());
  const std::string& prefix = client.settings().Target.Prefix;
  known.clear();
  etcdSnapshot snapshot = runBlocking(client.readPrefix(prefix));
  if (!snapshot.Error) {
    auto apply = [&](configMain& c) { return registryFromKeys(c, prefix, snapshot.Kvs); };
    errCheck(loadRegistryWith(apply), "Failed to read the registry from etcd");
    for (const etcdKeyValue& kv : snapshot.Kvs) {
      registryEdit edit;
      if (!registryEditOf(prefix, {false, kv}, edit) && edit.Kind != registryEdit::kind::none)
        known.emplace(kv.Key, kv.ModRevision);
    }
    startFromLastSeen(prefix, snapshot.Kvs);
    // The times a stop kept only here, while etcd was away, are this gateway's own.
    if (std::string text; !readCache(text)) {
      configMain kept;
      if (!decodeConfig(kept, text)) {
        lastSeenMap times;
        for (const auto& [id, record] : kept.Boards) {
          if (record) times.emplace(id, record->LastSeen);
        }
        applyLastSeen(config, times);
      }
    }
    revisionSeen.store(snapshot.Revision, std::memory_order_relaxed);
    connected.store(true, std::memory_order_relaxed);
    consolePrint("Registry read from etcd at %s: %d accounts, %d boards (revision %d)\n", prefix,
                 config.Admins.size(), config.Boards.size(), snapshot.Revision);
    if (known.empty())
      consolePrint("The registry in etcd is empty: sensorgate-registry import loads one\n");
    errCheck(writeCache(encodeConfig(config)), "Failed to write %s", registryCacheFile);
    return;
  }

  consoleError("Unable to read the registry from etcd: %s\n", *snapshot.Error);
  std::string text;
  errCheckExit(readCache(text), "No registry to serve: etcd is away and there is no local copy");
  auto apply = [&](configMain& c) { return decodeConfig(c, text); };
  errCheck(loadRegistryWith(apply), "Failed to read %s", registryCacheFile);
  // What the copy holds stands for what etcd held; the built-in account may be this gateway's
  // own default, which etcd's next read must not take away.
  for (const auto& [key, value] : registryToKeys(config, prefix)) {
    if (key != registryUserKey(prefix, builtInAdmin)) known.emplace(key, -1);
  }
  consoleError(
      "Serving the registry last read from etcd, kept in %s (%d accounts, %d boards); changes "
      "made since are seen once etcd is back\n",
      registryCacheFile, config.Admins.size(), config.Boards.size());
}

asio::awaitable<void> mirrorRegistry(etcdClient& client) {
  const std::string prefix = client.settings().Target.Prefix;
  asio::co_spawn(co_await asio::this_coro::executor, keepCache(), asio::detached);
  asio::co_spawn(co_await asio::this_coro::executor, keepLastSeen(client), asio::detached);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Started from the local copy, nothing says which revision it held: read everything.
  bool fullRead = revisionSeen.load(std::memory_order_relaxed) == 0;
  std::int64_t next = revisionSeen.load(std::memory_order_relaxed) + 1;
  auto onMessage = [&prefix](const etcdWatchMessage& message) {
    auto edits = editsOf(prefix, message.Events);
    applyEdits(edits, message.Events.back().Kv.ModRevision);
    mergeSeenEvents(prefix, message.Events);
  };
  for (;;) {
    if (fullRead) {
      etcdSnapshot snapshot = co_await client.readPrefix(prefix);
      if (snapshot.Error) {
        sayLost(snapshot.Error);
        pause.expires_after(retryPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      sayBack();
      applySnapshot(prefix, snapshot);
      next = snapshot.Revision + 1;
      fullRead = false;
      continue;
    }
    std::function<void(const etcdWatchMessage&)> handler = onMessage;
    etcdWatchEnd end = co_await client.watch(prefix, next, watchIdle, std::move(handler));
    if (end.Opened) sayBack();
    if (end.Next > next) next = end.Next;
    if (end.Compacted) {
      consolePrint(
          "The registry's watch cannot resume (revision %d is compacted): reading it "
          "again\n",
          next);
      fullRead = true;
      continue;
    }
    if (end.Error && end.Unusable) {
      // etcd answered, but the stream could not be used (a message beyond the bound, one that
      // cannot be read, a watch it cancelled): the paged read does not depend on it.
      consoleError("The registry's watch failed: %s; reading it again\n", *end.Error);
      fullRead = true;
      pause.expires_after(retryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (end.Error && end.Opened) {
      // The stream broke after a member took it (that member went away, say): open it again at
      // once on whichever member answers; only when none does is etcd lost.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (end.Error) {
      sayLost(end.Error);
      pause.expires_after(retryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

bool registryConnected() {
  return connected.load(std::memory_order_relaxed);
}

std::int64_t registryRevision() {
  return revisionSeen.load(std::memory_order_relaxed);
}

namespace {

constexpr const char* changedMeanwhile =
    "Someone else changed this record meanwhile (on this or another gateway): nothing was "
    "changed. Reload the page to see their change, then make yours again";
constexpr const char* etcdAway =
    "The registry's etcd cannot be reached: nothing was changed. Boards are still served; try "
    "again once etcd is back";

// Whether the live record under key still is what before holds; the caller holds stateLock.
bool liveAsBefore(const std::string& prefix, const std::string& key, const configMain& before) {
  registryEdit edit;
  // A delete names the record by its key alone.
  if (registryEditOf(prefix, {true, {key, {}, 0}}, edit)) return false;
  switch (edit.Kind) {
    case registryEdit::kind::user: {
      auto live = config.Admins.find(edit.User);
      auto old = before.Admins.find(edit.User);
      if (live == config.Admins.end() || old == before.Admins.end())
        return (live == config.Admins.end()) == (old == before.Admins.end());
      return live->second == old->second;
    }
    case registryEdit::kind::board: {
      auto live = config.Boards.find(edit.Board);
      auto old = before.Boards.find(edit.Board);
      const bool liveThere = live != config.Boards.end() && live->second;
      const bool oldThere = old != before.Boards.end() && old->second;
      if (!liveThere || !oldThere) return liveThere == oldThere;
      return sameRegistration(*live->second, *old->second);
    }
    case registryEdit::kind::secret:
      return config.Secret == before.Secret;
    case registryEdit::kind::database:
      return config.Influx == before.Influx;
    case registryEdit::kind::none:
      break;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<registryCommitOutcome> commitRegistryChange(etcdClient& client,
                                                                   configMain before,
                                                                   configMain after) {
  const std::string prefix = client.settings().Target.Prefix;
  registryCommitOutcome outcome;
  if (!connected.load(std::memory_order_relaxed)) {
    outcome.Text = etcdAway;
    co_return outcome;
  }
  registryTxn txn;
  {
    stateHold hold;
    txn = diffRegistries(before, after, prefix, known);
    // A change the watch brought after the caller read before is one the administrator has not
    // seen: its revision is known here already, so only the record itself can tell.
    for (const etcdWrite& write : txn.Writes) {
      if (!liveAsBefore(prefix, write.Key, before)) {
        outcome.Result = registryCommit::conflicting;
        outcome.Text = changedMeanwhile;
        co_return outcome;
      }
    }
  }
  if (txn.Writes.empty()) {
    outcome.Result = registryCommit::durable;
    outcome.Revision = revisionSeen.load(std::memory_order_relaxed);
    co_return outcome;
  }
  if (txn.Writes.size() > etcdMaxTxnOps) {
    outcome.Text = "A change of more than " + std::to_string(etcdMaxTxnOps) +
                   " records cannot be one step in etcd: nothing was changed";
    co_return outcome;
  }
  std::vector<etcdWatchEvent> events;
  events.reserve(txn.Writes.size());
  for (const etcdWrite& write : txn.Writes)
    events.push_back({!write.Value, {write.Key, write.Value.value_or(std::string()), 0}});
  etcdTxnOutcome done = co_await client.txn(std::move(txn.Compares), std::move(txn.Writes));
  if (done.Error) {
    consoleError("A registry change was not made: %s\n", *done.Error);
    outcome.Text = etcdAway;
    co_return outcome;
  }
  if (!done.Result.Succeeded) {
    outcome.Result = registryCommit::conflicting;
    outcome.Text = changedMeanwhile;
    co_return outcome;
  }
  // Every write of one transaction has the transaction's revision; the watch brings the same
  // records again, which then change nothing.
  for (etcdWatchEvent& event : events) event.Kv.ModRevision = done.Result.Revision;
  auto edits = editsOf(prefix, events);
  applyEdits(edits, done.Result.Revision);
  outcome.Result = registryCommit::durable;
  outcome.Revision = done.Result.Revision;
  co_return outcome;
}
