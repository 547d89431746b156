#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/utils/errors.h"
#include "server/utils/timefmt.h"

/// Raw bytes that remember whether they were given at all: absent is written as JSON null,
/// present and empty as "".
using byteField = std::optional<std::string>;

/// One administrator account.
struct configAdmin {
  std::string Username;
  byteField Hash;  // the bcrypt hash text

  friend bool operator==(const configAdmin&, const configAdmin&) = default;
};

/// One registered board.
struct configBoard {
  std::uint16_t ID = 0;
  byteField KEY;
  std::string KEY16;
  timeStamp LastSeen = zeroTime;
  /// Its frames are sealed (authenticated, with a counter) instead of plain AES-CBC.
  bool Sealed = false;

  friend bool operator==(const configBoard&, const configBoard&) = default;
};

/// The time-series database to forward readings to.
struct configInflux {
  std::string Domain;
  std::string Database;
  std::string Username;
  std::string Password;

  friend bool operator==(const configInflux&, const configInflux&) = default;
};

/// The whole configuration. Board records are shared so that a frame in hand keeps its record
/// valid even if the board is deleted meanwhile.
struct configMain {
  std::map<std::string, configAdmin> Admins;
  std::map<std::uint16_t, std::shared_ptr<configBoard>> Boards;
  std::string Secret;
  std::optional<configInflux> Influx;
};

/// The live configuration; guarded by stateLock.
extern configMain config;
/// The one lock over config and serverLogs. Take it through stateHold.
extern std::mutex stateLock;

/// Holds stateLock for its scope. Every network thread takes it several times per frame, each
/// time for a moment: a thread that finds it taken spins for a little before it sleeps, since
/// sleeping and being woken cost far more than the hold it waits for (256 boards flooding:
/// 0.90 of the reference receiver against 0.65 with a plain lock, medians of 3 runs).
class stateHold {
 public:
  stateHold();
  ~stateHold() { stateLock.unlock(); }
  stateHold(const stateHold&) = delete;
  stateHold& operator=(const stateHold&) = delete;
};

/// The number of changes made to config so far. Every writer of config calls configChanged
/// under stateLock, so a view built from config stays valid while the number stays the same.
std::uint64_t configGeneration();
/// Counts a change of config; the caller holds stateLock (or no other thread runs yet).
void configChanged();

/// The number of changes made to the registry (accounts, boards, keys, settings: what the
/// configuration view holds but the LastSeen times) so far, counted from the start time in
/// microseconds so that a later run's numbers differ from an earlier one's; the caller holds
/// stateLock.
std::uint64_t registryGeneration();
/// Counts a change of the registry; the caller holds stateLock (or no other thread runs yet).
void registryChanged();

inline constexpr const char* configFile = "config.json";

/// The local copy of a registry kept in etcd, in config.json's format, beside the other state.
inline constexpr const char* registryCacheFile = "registry-cache.json";

/// Puts the registry on etcd: config.json is left alone from now on, and saves (the stop's save
/// of every LastSeen) go to registryCacheFile instead. Called by main before the loops run.
void setRegistryOnEtcd();
/// Whether the registry lives in etcd rather than in config.json.
bool registryOnEtcd();

/// Applies a registry kept elsewhere (etcd, or its local copy) over the defaults as loadConfig
/// applies config.json, the built-in account's hash included: apply puts the records into the
/// configuration it is given and returns its error, if any, which is returned. Called before the
/// loops run.
errorValue loadRegistryWith(const std::function<errorValue(configMain&)>& apply);

/// Puts the defaults into config: the account "admin", no boards, a fresh 24-letter secret, no
/// database. The hash of "admin" is made by loadConfig, and only when the file has no "admin".
void setConfigDefaults();

/// Reads config.json over the defaults, or creates it. May end the process with status 1.
void loadConfig();

/// Replaces the file name with text, so that a reader sees either the old or the new file
/// whole: a temporary file beside it is written, synced and renamed over it, and the directory
/// synced. The regular file modeFrom, when there is one, lends its mode and owner; otherwise the
/// file is private (0600). renameErrno, when given, receives the reason a rename was refused,
/// createErrno the reason the temporary file could not be made (the file stays as it was then).
errorValue replaceFile(const std::string& name, std::string_view text, const char* modeFrom,
                       int* renameErrno = nullptr, int* createErrno = nullptr);

/// What a save writes, taken from config under stateLock in a moment: the board records are
/// shared with config and only their LastSeen (which frames set) is copied. A record's KEY, KEY16
/// and Sealed, and which records config holds, change only in a committed change, which runs on
/// the save thread: there they may be read without the lock.
struct configSnapshot {
  /// One board: the ID config files it under, its record, and its LastSeen when taken.
  struct board {
    std::uint16_t Name = 0;
    std::shared_ptr<const configBoard> Record;
    timeStamp LastSeen = zeroTime;
  };
  std::vector<std::pair<std::string, configAdmin>> Admins;
  std::vector<board> Boards;
  /// configGeneration() when taken.
  std::uint64_t Generation = 0;
  std::string Secret;
  std::optional<configInflux> Influx;
};

/// The snapshot of c; the caller holds stateLock when c is config.
configSnapshot snapshotOf(const configMain& c);

/// An administrator's change of the registry. Apply makes it in config and says whether there is
/// one (false: nothing changed, nothing is saved); Undo puts config back as the file still has
/// it; Saved, when set, does what follows a saved change (what it says, the answer's view). All
/// run under stateLock, on the save thread. Alongside, when set, runs on a thread of its own
/// while the file is written, from the snapshot the file is written from, without the lock
/// (nothing changes the records it shares until the commit ends); the commit waits for it, and
/// an exception out of it is dropped.
struct configChange {
  std::function<bool()> Apply;
  std::function<void()> Undo;
  std::function<void()> Saved;
  std::function<void(const configSnapshot&)> Alongside;
};

/// How a change ended: not made (Apply said so), saved, or undone because its save failed.
enum class configCommit { declined, saved, undone };

/// The one thread that writes config.json. Every save runs there in the order asked, so that no
/// change is saved on top of one still unsaved, and no network thread waits for the disk.
boost::asio::thread_pool& configSaveThread();

/// Commits a change: Apply under stateLock, then config.json written and synced from a snapshot
/// taken in the same hold (without the lock), then Saved, or Undo when the write failed, under
/// stateLock again.
/// Blocks for the write; call it on the save thread only (commitChange does).
configCommit commitConfigChange(const configChange& change);

/// commitConfigChange on the save thread; resumes the caller once the change is durable or
/// undone. What the handlers of an administrator's change await before they answer.
boost::asio::awaitable<configCommit> commitChange(configChange change);

/// Writes the whole of config to config.json, replacing the file atomically, as an administrator's
/// change does (commitConfigChange). Callers hold stateLock throughout, so it is for the start
/// and for tools, not for a running server. Reports its own failure ("Failed to write config")
/// and returns it too. Like every administrator's change it ends the hold that refused records
/// put on unattended saves (see saveConfigUnattended).
errorValue saveConfig();

/// The records of config.json that loadConfig could not take (those at and after the first one
/// it could not read, or 1 for a file it could not read at all); 0 when it read the whole file.
std::size_t configRecordsRefused();

/// A save the server makes of itself, such as the stop's save of every LastSeen: skipped (with
/// one line, the first time) while config.json holds records the start could not read, so that
/// the server never writes over them with what it understood. Runs on the save thread and takes
/// stateLock itself, only for the snapshot and the outcome.
errorValue saveConfigUnattended();

/// True while the latest save failed. retryFailedSave tries it again.
bool configSaveFailing();
/// Saves again when the latest save failed (takes stateLock); true when the file is saved now.
/// Called every few seconds on the save thread, so that health follows the disk.
bool retryFailedSave();
