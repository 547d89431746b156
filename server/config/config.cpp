#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include "server/config/configjson.h"
#include "server/config/configmetrics.h"
#include "server/config/password.h"
#include "server/utils/console.h"
#include "server/utils/offload.h"
#include "server/utils/random.h"

configMain config;
std::mutex stateLock;

namespace {
std::uint64_t changes = 0;  // guarded by stateLock
// What the start could not read of config.json; guarded by stateLock once the loops run.
std::size_t refusedAtLoad = 0;
// The latest save's kind and outcome, for the retry; guarded by stateLock.
bool lastSaveFailed = false;
bool lastSaveUnattended = false;
std::atomic<bool> saveFailing{false};
}  // namespace

stateHold::stateHold() {
  for (int tries = 0; tries < 200; ++tries) {
    if (stateLock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
  stateLock.lock();
}

std::uint64_t configGeneration() {
  return changes;
}

void configChanged() {
  ++changes;
}

namespace {
std::uint64_t registryChanges =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());  // guarded by stateLock
}  // namespace

std::uint64_t registryGeneration() {
  return registryChanges;
}

void registryChanged() {
  ++registryChanges;
}

namespace {

constexpr const char* adminName = "admin";
constexpr const char* adminPasswordEnv = "SENSORGATE_ADMIN_PASSWORD";
constexpr const char* adminPasswordFile = "admin-password.txt";
constexpr const char* backupFile = "config.json.bak";

/// Closes the descriptor and removes the temporary file unless the file was put in place.
struct tempFile {
  std::string path;
  int fd = -1;
  bool placed = false;

  tempFile() = default;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

errorValue writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + path, errno);
    }
    if (n == 0) return systemError("write " + path, EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The file that name finally names when it is a symbolic link (or a chain of them), whether or
/// not that file exists yet; name itself otherwise, and when the chain cannot be followed.
std::string linkTarget(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return name;
    target.resize(static_cast<std::size_t>(n));
    // A relative link is relative to the directory that holds it.
    if (target.front() == '/') {
      path = std::move(target);
    } else {
      path = directoryOf(path).append("/").append(target);
    }
  }
  return name;
}

}  // namespace

errorValue replaceFile(const std::string& name, std::string_view text, const char* modeFrom,
                       int* renameErrno, int* createErrno) {
  const std::string directory = directoryOf(name);
  tempFile tmp;
  tmp.path =
      (directory == "." ? std::string() : directory + "/") + "." + baseNameOf(name) + ".XXXXXX";
  tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    int e = errno;
    if (createErrno) *createErrno = e;
    tmp.path.clear();
    return systemError("create temporary file for " + name, e);
  }
  if (auto err = writeAll(tmp.fd, text, tmp.path)) return err;

  struct stat old {};
  if (modeFrom != nullptr && ::stat(modeFrom, &old) == 0 && S_ISREG(old.st_mode)) {
    // Only root may give a file away; anyone else keeps the file as their own.
    if (::fchown(tmp.fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return systemError("chown " + tmp.path, errno);
    }
    if (::fchmod(tmp.fd, old.st_mode & 07777) != 0) return systemError("chmod " + tmp.path, errno);
  }
  if (::fsync(tmp.fd) != 0) return systemError("fsync " + tmp.path, errno);
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return systemError("close " + tmp.path, errno);
  if (::rename(tmp.path.c_str(), name.c_str()) != 0) {
    int e = errno;
    if (renameErrno) *renameErrno = e;
    return systemError("rename " + tmp.path + " to " + name, e);
  }
  tmp.placed = true;

  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return systemError("open the directory of " + name, errno);
  int rc = ::fsync(dir);
  int e = errno;
  ::close(dir);
  if (rc != 0) return systemError("fsync the directory of " + name, e);
  return std::nullopt;
}

namespace {

/// The initial administrator password: from the environment, or made up and left in a private
/// file for the operator. Never printed.
std::optional<std::string> initialPassword() {
  const char* given = std::getenv(adminPasswordEnv);
  if (given != nullptr && given[0] != '\0') return std::string(given);
  std::string password = RandString(20);
  errorValue err = replaceFile(adminPasswordFile, password + "\n", nullptr);
  errCheck(err, "Failed to write %s", adminPasswordFile);
  if (err) return std::nullopt;
  consolePrint("No %s set: the password of %s is in %s\n", adminPasswordEnv, adminName,
               adminPasswordFile);
  return password;
}

/// Gives the built-in account its hash, which is made only when that account is in force.
void hashInitialPassword() {
  auto it = config.Admins.find(adminName);
  if (it == config.Admins.end()) return;
  auto password = initialPassword();
  if (!password) return;
  errCheck(newPassword(it->second, *password), "Failed to hash the password of %s", adminName);
}

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text; what came before it is still decoded.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

/// Writes text over the file name itself (truncate, write, fsync), for a file that cannot be
/// replaced, such as one mounted into place or one in a directory the server may not write. With
/// keepBackup the previous bytes are kept as backupFile first; a write that fails puts them back
/// as far as it can.
errorValue writeInPlace(const std::string& name, std::string_view text, bool keepBackup) {
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return systemError("open " + name, errno);
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  std::string previous = readAll(fd);
  if (keepBackup) {
    if (auto err = replaceFile(backupFile, previous, name.c_str())) return err;
  }
  auto overwrite = [&](std::string_view bytes) -> errorValue {
    if (::lseek(fd, 0, SEEK_SET) != 0) return systemError("seek " + name, errno);
    if (auto err = writeAll(fd, bytes, name)) return err;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
      return systemError("truncate " + name, errno);
    if (::fsync(fd) != 0) return systemError("fsync " + name, errno);
    return std::nullopt;
  };
  errorValue err = overwrite(text);
  if (err) overwrite(previous);
  guard.fd = -1;
  if (::close(fd) != 0 && !err) err = systemError("close " + name, errno);
  return err;
}

/// How many records of the file's text loaded (which decodeConfig stopped short of) does not
/// hold: the accounts and boards it names that are missing, and the secret and the database
/// setting when they did not come through; at least 1.
std::size_t recordsLeftOut(const configMain& loaded, std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  const boost::json::value root = boost::json::parse(text, ec, {}, options);
  if (ec || !root.is_object()) return 1;
  std::size_t missing = 0;
  for (const auto& member : root.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (key == "admins" && value.is_object()) {
      for (const auto& entry : value.get_object())
        if (!loaded.Admins.contains(std::string(entry.key()))) ++missing;
    } else if (key == "boards" && value.is_object()) {
      for (const auto& entry : value.get_object()) {
        unsigned id = 0;
        auto [end, parsed] =
            std::from_chars(entry.key().data(), entry.key().data() + entry.key().size(), id);
        const bool named = parsed == std::errc() && end == entry.key().data() + entry.key().size();
        if (!named || id > 65535 || !loaded.Boards.contains(static_cast<std::uint16_t>(id)))
          ++missing;
      }
    } else if (key == "secret" && value.is_string()) {
      if (loaded.Secret != std::string_view(value.get_string())) ++missing;
    } else if (key == "influx" && value.is_object()) {
      if (!loaded.Influx) ++missing;
    }
  }
  return std::max<std::size_t>(missing, 1);
}

}  // namespace

void setConfigDefaults() {
  config.Admins.clear();
  config.Admins.emplace(adminName, configAdmin{adminName, std::nullopt});
  config.Boards.clear();
  config.Secret = RandString(24);
  config.Influx.reset();
  configChanged();
}

namespace {
std::atomic<bool> onEtcd{false};
}  // namespace

void setRegistryOnEtcd() {
  onEtcd.store(true, std::memory_order_relaxed);
}

bool registryOnEtcd() {
  return onEtcd.load(std::memory_order_relaxed);
}

errorValue loadRegistryWith(const std::function<errorValue(configMain&)>& apply) {
  configMain probe;
  apply(probe);
  errorValue err = apply(config);
  if (!probe.Admins.contains(adminName)) hashInitialPassword();
  configChanged();
  return err;
}

void loadConfig() {
  struct stat st {};
  if (::stat(configFile, &st) != 0 && errno == ENOENT) {
    consoleWrite("No config file. Creating a new one.\n");
    hashInitialPassword();
    configChanged();
    saveConfig();
    return;
  }

  int fd = ::open(configFile, O_RDONLY | O_CLOEXEC);
  int openErrno = errno;
  errCheckExit(fd < 0 ? systemError(std::string("open ") + configFile, openErrno) : std::nullopt,
               "Unable to open config file");
  std::string text = readAll(fd);
  ::close(fd);

  // Decoding into an empty record tells whether the file itself names the built-in account;
  // the same text stops at the same problem, so both see the same entries.
  configMain probe;
  decodeConfig(probe, text);
  bool fileHasAdmin = probe.Admins.contains(adminName);

  errorValue err = decodeConfig(config, text);
  errCheck(err, "Failed to unmarshal config");
  if (err) {
    // An administrator's next change writes only what was understood; the file as it was is
    // kept beside it. Until then the server saves nothing of itself.
    errorValue kept = replaceFile(backupFile, text, configFile);
    errCheck(kept, "Failed to keep the config file as %s", backupFile);
    if (!kept) consolePrint("The config file as it was is kept as %s\n", backupFile);
    refusedAtLoad = recordsLeftOut(config, text);
    consoleError(
        "%s was not read whole: %d records left out; the server saves nothing of itself to it "
        "until an administrator's change\n",
        configFile, refusedAtLoad);
    setConfigRecordsRefused(refusedAtLoad);
  }
  if (!fileHasAdmin) hashInitialPassword();
  configChanged();
}

namespace {

// The file's part of a save, which needs no lock: the text put in place of config.json.
errorValue writeConfigText(const std::string& text) {
  // A link stays a link: the file it points to is replaced, in that file's directory.
  const std::string target = linkTarget(registryOnEtcd() ? registryCacheFile : configFile);
  int refused = 0, uncreated = 0;
  errorValue err = replaceFile(target, text, target.c_str(), &refused, &uncreated);
  if (err && (refused == EBUSY || refused == EXDEV)) {
    static std::once_flag said;
    std::call_once(said, [&target] {
      consolePrint(
          "%s cannot be replaced (it is a mount point): it is written in place, and the version "
          "before each save is kept as %s\n",
          target, backupFile);
    });
    err = writeInPlace(target, text, true);
  } else if (err && (uncreated == EACCES || uncreated == EPERM || uncreated == EROFS)) {
    // No file can be made beside it, a backup neither: the file itself may still be writable.
    static std::once_flag said;
    std::call_once(said, [&target] {
      consolePrint(
          "%s cannot be replaced (no file can be made in its directory): it is written in "
          "place\n",
          target);
    });
    err = writeInPlace(target, text, false);
  }
  return err;
}

// A save's outcome, for health and the retry; the caller holds stateLock. quiet: a retry of a
// save that failed, which says nothing until it succeeds.
void noteSave(const errorValue& err, bool unattended, bool quiet) {
  countConfigSave(!err);
  if (!quiet) errCheck(err, "Failed to write config");
  if (quiet && !err) consolePrint("%s saved again\n", configFile);
  lastSaveFailed = err.has_value();
  lastSaveUnattended = unattended;
  saveFailing.store(lastSaveFailed, std::memory_order_relaxed);
  // An administrator's change that reached the file wrote over what the start could not read.
  if (!err && !unattended && refusedAtLoad > 0) {
    refusedAtLoad = 0;
    setConfigRecordsRefused(0);
  }
}

// The server's own saves never write over records the start could not read; the caller holds
// stateLock.
bool unattendedHeldBack() {
  if (refusedAtLoad == 0) return false;
  static std::once_flag said;
  std::call_once(said, [] {
    consolePrint("%s is left as it is: it holds records the start could not read\n", configFile);
  });
  return true;
}

errorValue saveHeld(bool unattended, bool quiet) {
  if (unattended && unattendedHeldBack()) return std::nullopt;
  errorValue err = writeConfigText(encodeConfig(config));
  noteSave(err, unattended, quiet);
  return err;
}

// The text and the file of a snapshot. A failure to make the text (out of memory) is a failed
// save too, so that the change is undone and nothing is left waiting on the caller's frame.
errorValue writeSnapshot(const configSnapshot& snapshot) {
  try {
    return writeConfigText(encodeConfig(snapshot));
  } catch (const std::exception& e) {
    return std::string("encode ") + configFile + ": " + e.what();
  }
}

// On the save thread: the snapshot under stateLock, the text and the file without it, the outcome
// under it again.
errorValue saveOnSaveThread(bool unattended, bool quiet) {
  configSnapshot snapshot;
  {
    stateHold hold;
    if (unattended && unattendedHeldBack()) return std::nullopt;
    snapshot = snapshotOf(config);
  }
  errorValue err = writeSnapshot(snapshot);
  stateHold hold;
  noteSave(err, unattended, quiet);
  return err;
}

}  // namespace

configSnapshot snapshotOf(const configMain& c) {
  configSnapshot snapshot;
  snapshot.Admins.reserve(c.Admins.size());
  for (const auto& [name, admin] : c.Admins) snapshot.Admins.emplace_back(name, admin);
  snapshot.Boards.reserve(c.Boards.size());
  for (const auto& [id, board] : c.Boards)
    if (board) snapshot.Boards.push_back({id, board, board->LastSeen});
  snapshot.Secret = c.Secret;
  snapshot.Influx = c.Influx;
  return snapshot;
}

boost::asio::thread_pool& configSaveThread() {
  static boost::asio::thread_pool thread(1);
  return thread;
}

namespace {

// Where a change's Alongside runs, beside the save thread.
boost::asio::thread_pool& alongsideThread() {
  static boost::asio::thread_pool thread(1);
  return thread;
}

}  // namespace

configCommit commitConfigChange(const configChange& change) {
  configSnapshot snapshot;
  {
    stateHold hold;
    if (!change.Apply()) return configCommit::declined;
    configChanged();
    registryChanged();
    snapshot = snapshotOf(config);
    snapshot.Generation = configGeneration();
  }
  // At 65 536 boards the answer's view takes about as long to write as the file: side by side.
  std::promise<void> besideDone;
  if (change.Alongside) {
    auto beside = [&change, &snapshot, &besideDone] {
      try {
        change.Alongside(snapshot);
      } catch (...) {
        // What it would have made in advance is then made after the commit.
      }
      besideDone.set_value();
    };
    boost::asio::post(alongsideThread(), std::move(beside));
  }
  // Frames go on meanwhile: at 65 536 boards the text takes some 25 ms and the disk 15 ms more.
  errorValue err = writeSnapshot(snapshot);
  if (change.Alongside) besideDone.get_future().wait();
  stateHold hold;
  noteSave(err, false, false);
  if (!err) {
    if (change.Saved) change.Saved();
    return configCommit::saved;
  }
  change.Undo();
  configChanged();
  registryChanged();
  return configCommit::undone;
}

boost::asio::awaitable<configCommit> commitChange(configChange change) {
  auto job = [change = std::move(change)] { return commitConfigChange(change); };
  co_return co_await offload(configSaveThread(), std::move(job));
}

errorValue saveConfig() {
  return saveHeld(false, false);
}

std::size_t configRecordsRefused() {
  return refusedAtLoad;
}

errorValue saveConfigUnattended() {
  return saveOnSaveThread(true, false);
}

bool configSaveFailing() {
  return saveFailing.load(std::memory_order_relaxed);
}

bool retryFailedSave() {
  bool unattended = false;
  {
    stateHold hold;
    if (!lastSaveFailed) return true;
    unattended = lastSaveUnattended;
  }
  return !saveOnSaveThread(unattended, true);
}
