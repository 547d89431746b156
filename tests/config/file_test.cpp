#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/config/config.h"
#include "server/config/configjson.h"
#include "server/config/password.h"
#include "server/utils/console.h"
#include "tests/support/process.h"

namespace asio = boost::asio;

namespace {

// The fixture sets this variable to a known password; tests of the generated password unset it
// again after SetUp.
constexpr const char* passwordEnv = "SENSORGATE_ADMIN_PASSWORD";

/// Collects what is written to fd 1 through a pipe; unlike a file, a pipe is not held back by a
/// file size limit.
class pipeCapture {
 public:
  pipeCapture() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    consoleFlush();
    ::dup2(p[1], STDOUT_FILENO);
    consoleOutputReplaced();
    ::close(p[1]);
    read_ = p[0];
  }
  pipeCapture(const pipeCapture&) = delete;
  pipeCapture& operator=(const pipeCapture&) = delete;
  ~pipeCapture() { finish(); }

  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    consoleFlush();
    ::dup2(saved_, STDOUT_FILENO);
    consoleOutputReplaced();
    ::close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    ::close(read_);
    return text_;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string text_;
};

// A file that cannot be opened gives nullopt and an empty one gives "", so tests can tell "not
// there" from "nothing in it". Links are followed.
std::optional<std::string> readFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The mode is set again by fchmod after writing, because open applies the umask to it and ignores
// it altogether for a file that already exists. The function returns void since the ASSERT macros
// need that; a failure ends this helper but not the calling test.
void writeFile(const std::string& name, std::string_view text, mode_t mode = 0600) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// A missing file gives 0, which matches none of the modes expected here. The mask drops the file
// type and keeps the permission, set-ID and sticky bits.
mode_t modeOf(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The iterator leaves out "." and "..", so in the fresh directory an empty result means that no
// temporary file stayed behind.
std::vector<std::string> hiddenFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".")) names.push_back(n);
  }
  return names;
}

// Digits pass as well as letters, and so does an empty string; callers check the length
// separately. The cast is needed because isalnum is undefined for negative char values.
bool isLetters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Hashes at the current passwordCost, so it is quick only inside the fixture. It reports with
// EXPECT because ASSERT cannot be used in a function that returns a value.
configAdmin hashed(const char* user, const char* password) {
  configAdmin a{user, std::nullopt};
  EXPECT_EQ(newPassword(a, password), std::nullopt);
  return a;
}

/// Runs in a fresh working directory with cheap hashes and a known initial password.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // Copied into a string before setenv below, which may invalidate the pointer that getenv
    // returned.
    if (const char* e = std::getenv(passwordEnv)) savedEnv_ = e;
    ::setenv(passwordEnv, "initial-pw", 1);
    // The cost is a power of two: 4 means 16 rounds, against 16384 for the usual 14, and these
    // tests hash many times.
    passwordCost = 4;
    setConfigDefaults();
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time dir_ goes away.
  void TearDown() override {
    ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
    // An unset variable and an empty one are different states, and each is restored as it was
    // found.
    if (savedEnv_) {
      ::setenv(passwordEnv, savedEnv_->c_str(), 1);
    } else {
      ::unsetenv(passwordEnv);
    }
    passwordCost = 14;
    setConfigDefaults();
  }

  /// The configuration file as a fresh reader sees it.
  static configMain onDisk() {
    configMain c;
    auto text = readFile(configFile);
    EXPECT_TRUE(text);
    EXPECT_EQ(decodeConfig(c, text.value_or("")), std::nullopt);
    return c;
  }

  tempDir dir_;
  std::string savedCwd_;
  std::optional<std::string> savedEnv_;
};

TEST_F(ConfigFile, MissingFileIsCreatedPrivatelyFromTheDefaults) {
  pipeCapture out;
  loadConfig();
  // Capture ends before the other checks, because the test framework reports failures on standard
  // output too and they would vanish into the pipe.
  EXPECT_EQ(out.finish(), "No config file. Creating a new one.\n");

  EXPECT_EQ(modeOf(configFile), 0600u);
  configMain c = onDisk();
  ASSERT_EQ(c.Admins.size(), 1u);
  ASSERT_TRUE(c.Admins.contains("admin"));
  EXPECT_EQ(c.Admins["admin"].Username, "admin");
  EXPECT_TRUE(checkPassword(c.Admins["admin"], "initial-pw"));
  EXPECT_TRUE(c.Boards.empty());
  EXPECT_EQ(c.Secret.size(), 24u);
  EXPECT_TRUE(isLetters(c.Secret)) << c.Secret;
  // The secret must be the one in memory; if a different one were written, the next start would
  // run with another secret.
  EXPECT_EQ(c.Secret, config.Secret);
  EXPECT_FALSE(c.Influx);
  EXPECT_TRUE(readFile(configFile)->find("\"boards\":{},") != std::string::npos);
  EXPECT_FALSE(readFile("admin-password.txt"));
  EXPECT_TRUE(hiddenFiles().empty());
}

TEST_F(ConfigFile, WithoutAPasswordSettingOneIsMadeAndLeftInAPrivateFile) {
  ::unsetenv(passwordEnv);
  pipeCapture out;
  loadConfig();
  std::string printed = out.finish();

  auto file = readFile("admin-password.txt");
  ASSERT_TRUE(file);
  // Twenty characters and a newline; the password proper is the first 20.
  ASSERT_EQ(file->size(), 21u);
  std::string password = file->substr(0, 20);
  EXPECT_EQ((*file)[20], '\n');
  EXPECT_TRUE(isLetters(password)) << password;
  EXPECT_EQ(modeOf("admin-password.txt"), 0600u);
  EXPECT_TRUE(checkPassword(onDisk().Admins["admin"], password));

  EXPECT_TRUE(printed.starts_with("No config file. Creating a new one.\n")) << printed;
  // Two lines exactly: the notice about the new file, and one that names the password file without
  // showing the password.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_NE(printed.find("admin-password.txt"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(password), std::string::npos) << "password printed";
}

// Decoding adds to the defaults, so a file that knows only bob leaves the initial admin in force.
// Loading does not write that account back; it reaches the disk with the next save.
TEST_F(ConfigFile, AnotherAccountInTheFileJoinsTheInitialOne) {
  configMain file;
  file.Admins["bob"] = hashed("bob", "bob-pw");
  file.Secret = "file-secret";
  const std::string text = encodeConfig(file);
  writeFile(configFile, text);

  pipeCapture out;
  loadConfig();
  EXPECT_EQ(out.finish(), "");

  ASSERT_EQ(config.Admins.size(), 2u);
  EXPECT_TRUE(checkPassword(config.Admins["admin"], "initial-pw"));
  EXPECT_TRUE(checkPassword(config.Admins["bob"], "bob-pw"));
  EXPECT_EQ(config.Secret, "file-secret");
  EXPECT_EQ(readFile(configFile), text) << "rewritten at start";

  ASSERT_EQ(saveConfig(), std::nullopt);
  configMain saved = onDisk();
  EXPECT_TRUE(checkPassword(saved.Admins["admin"], "initial-pw"));
  EXPECT_TRUE(checkPassword(saved.Admins["bob"], "bob-pw"));
}

// With the variable unset a password would have to be generated, but the file's own admin replaces
// the initial one, so none may be made.
TEST_F(ConfigFile, AdminInTheFileKeepsItsOwnPassword) {
  ::unsetenv(passwordEnv);
  configMain file;
  file.Admins["admin"] = hashed("admin", "mine");
  file.Secret = "s";
  writeFile(configFile, encodeConfig(file));

  pipeCapture out;
  loadConfig();
  EXPECT_EQ(out.finish(), "");
  EXPECT_TRUE(checkPassword(config.Admins["admin"], "mine"));
  EXPECT_FALSE(readFile("admin-password.txt")) << "a password made for an account not in force";
}

TEST_F(ConfigFile, PasswordFileIsRenewedWhileTheFileHasNoAdmin) {
  ::unsetenv(passwordEnv);
  writeFile(configFile, R"({"admins":{},"secret":"s"})");
  // Starts with wider permissions than allowed, so the check for 0600 fails if the stale file is
  // merely overwritten in place.
  writeFile("admin-password.txt", "stale\n", 0644);

  pipeCapture out;
  loadConfig();
  out.finish();
  auto file = readFile("admin-password.txt");
  ASSERT_TRUE(file);
  EXPECT_NE(*file, "stale\n");
  EXPECT_EQ(modeOf("admin-password.txt"), 0600u);
  EXPECT_TRUE(checkPassword(config.Admins["admin"], file->substr(0, 20)));
  EXPECT_TRUE(hiddenFiles().empty());
}

// Loading copies the unusable file to config.json.bak and leaves the original where it is; only
// the following save replaces the original, and the copy must outlive that.
TEST_F(ConfigFile, BrokenFileIsKeptBesideTheNextSave) {
  struct row {
    const char* name;
    std::string text;
    std::size_t boards;  // applied before the problem
  };
  const std::vector<row> rows = {
      {"empty", "", 0},
      {"truncated", R"({"admins":{"bob":{"user":"bob")", 0},
      {"unusable board name", R"({"boards":{"1":{"ID":1},"x":{"ID":2}},"secret":"s"})", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    setConfigDefaults();
    std::filesystem::remove("config.json.bak");
    // An older copy with mode 0600 is in the way, while the broken file has 0640, so both the text
    // and the mode of the backup show that it was replaced.
    writeFile("config.json.bak", "an older copy");
    writeFile(configFile, r.text, 0640);

    pipeCapture out;
    loadConfig();
    std::string printed = out.finish();
    EXPECT_TRUE(printed.starts_with("Failed to unmarshal config\n")) << printed;
    EXPECT_NE(printed.find("config.json.bak"), std::string::npos) << printed;

    EXPECT_EQ(readFile("config.json.bak"), r.text);
    EXPECT_EQ(modeOf("config.json.bak"), 0640u);
    EXPECT_EQ(readFile(configFile), r.text);
    // In the last row board 1 is applied, then "x" stops the decoding, which gives one board and
    // leaves the secret behind it unread. The syntax errors apply nothing.
    EXPECT_EQ(config.Boards.size(), r.boards);
    EXPECT_NE(config.Secret, "s");
    EXPECT_TRUE(checkPassword(config.Admins["admin"], "initial-pw"));

    ASSERT_EQ(saveConfig(), std::nullopt);
    EXPECT_EQ(readFile(configFile), encodeConfig(config));
    EXPECT_EQ(readFile("config.json.bak"), r.text);
    EXPECT_TRUE(hiddenFiles().empty());
  }
}

TEST_F(ConfigFile, UnopenableFileEndsTheProcess) {
  // A symbolic link to itself cannot be opened even by root, for whom permission bits mean
  // nothing.
  ASSERT_EQ(::symlink(configFile, configFile), 0);
  // The death test runs this block in a child process and matches only its standard error, so the
  // child first points standard output there to make loadConfig's message visible.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        loadConfig();
      },
      ::testing::ExitedWithCode(1), "Unable to open config file\nopen config.json: ");
  std::filesystem::remove(configFile);

  // Root may read a file with mode 0, so this half makes sense only for other users.
  if (::geteuid() != 0) {
    writeFile(configFile, "{}", 0);
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          loadConfig();
        },
        ::testing::ExitedWithCode(1), "Unable to open config file\nopen config.json: ");
  }
}

TEST_F(ConfigFile, SaveKeepsTheModeOfTheFileItReplaces) {
  writeFile(configFile, "old", 0640);
  config.Boards[3] = std::make_shared<configBoard>(configBoard{3, "k", "6b", zeroTime});
  ASSERT_EQ(saveConfig(), std::nullopt);
  EXPECT_EQ(modeOf(configFile), 0640u);
  EXPECT_EQ(readFile(configFile), encodeConfig(config));
  EXPECT_TRUE(hiddenFiles().empty());
}

// Each row sets an obstacle, saves, and removes the obstacle before anything is checked. The error
// must start with the operation that failed, and the old content must still be there.
TEST_F(ConfigFile, FailedSaveLeavesTheOldFileAndReports) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> restore;
    const char* operation;
  };
  rlimit savedLimit{};
  ::getrlimit(RLIMIT_FSIZE, &savedLimit);
  const std::string old = "the old file, byte for byte";
  const std::vector<row> rows = {
      {"a directory in the way",
       [&] {
         // A file cannot be renamed over a directory, so here the new text is written in full and
         // only the last step fails.
         std::filesystem::create_directory(configFile);
         writeFile(std::string(configFile) + "/inside", old);
       },
       [] {}, "rename"},
      // Root is bound by the file size limit too: the write fails partway.
      {"a write cut short",
       [&] {
         // Written before the limit drops, since its 27 bytes would not fit under 16 either.
         // Ignoring SIGXFSZ turns the limit into a failing write; by default the signal would end
         // the test process.
         writeFile(configFile, old, 0640);
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit small = savedLimit;
         // Only the soft limit is lowered, which lets an unprivileged process raise it again in
         // restore.
         small.rlim_cur = 16;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &savedLimit);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "write"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(configFile);
    r.arrange();
    errorValue err;
    std::string printed;
    {
      pipeCapture out;
      err = saveConfig();
      // Lifted before finish() so that standard output, which may itself be a file, is not put
      // back while the limit still holds.
      r.restore();
      printed = out.finish();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(printed, "Failed to write config\n" + *err + "\n");
    EXPECT_TRUE(err->starts_with(r.operation)) << *err;
    EXPECT_NE(err->find(": "), std::string::npos) << *err;
    EXPECT_TRUE(hiddenFiles().empty());
    if (std::filesystem::is_directory(configFile)) {
      EXPECT_EQ(readFile(std::string(configFile) + "/inside"), old);
    } else {
      EXPECT_EQ(readFile(configFile), old);
      EXPECT_EQ(modeOf(configFile), 0640u);
    }
  }
}

// A config.json that is a symbolic link (a relative or an absolute one, or a chain of them) stays
// one: the file it finally names is replaced, in its own directory, and nothing is left behind in
// either directory.
TEST_F(ConfigFile, LinkedFileIsReplacedWhereItIs) {
  const std::string elsewhere = dir_.file("volume");
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link → what it points to
    std::string target;                                      // the file finally named
    bool exists;
  };
  // In the chain, config.json leads to volume/hop.json, whose "real.json" is read from volume/ and
  // so names volume/real.json; resolved from the working directory it would name a different file.
  const row rows[] = {
      {"a relative link", {{configFile, "volume/real.json"}}, "volume/real.json", true},
      {"an absolute link", {{configFile, elsewhere + "/real.json"}}, "volume/real.json", true},
      {"a chain of links, relative to each link's own directory",
       {{configFile, "volume/hop.json"}, {"volume/hop.json", "real.json"}},
       "volume/real.json",
       true},
      {"a link to a file not made yet",
       {{configFile, "volume/new.json"}},
       "volume/new.json",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(elsewhere);
    // Removes the link itself and not what it points to, so a dangling link from an earlier row is
    // cleared as well.
    std::filesystem::remove(configFile);
    std::filesystem::create_directory(elsewhere);
    if (r.exists) writeFile(r.target, "old", 0640);
    for (const auto& [link, to] : r.links) ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);

    setConfigDefaults();
    config.Boards[3] = std::make_shared<configBoard>(configBoard{3, "k", "6b", zeroTime});
    ASSERT_EQ(saveConfig(), std::nullopt);
    // Renaming the new file onto config.json would pass the content check below but turn the link
    // into a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(configFile));
    EXPECT_EQ(readFile(r.target), encodeConfig(config));
    EXPECT_EQ(readFile(configFile), encodeConfig(config));
    if (r.exists) {
      EXPECT_EQ(modeOf(r.target), 0640u);
    }
    EXPECT_TRUE(hiddenFiles().empty());
    // hiddenFiles() sees only the working directory, whereas the temporary file for a linked
    // configuration belongs beside its target.
    for (const auto& e : std::filesystem::directory_iterator(elsewhere))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// Administrators' changes, committed on the save thread.

bool inMemory(std::uint16_t id) {
  stateHold hold;
  return config.Boards.contains(id);
}

// A change that registers the board, and takes it away again when undone.
configChange registering(std::uint16_t id) {
  configChange change;
  change.Apply = [id] {
    auto board = std::make_shared<configBoard>();
    board->ID = id;
    board->KEY16 = "00";
    config.Boards.emplace(id, std::move(board));
    return true;
  };
  change.Undo = [id] { config.Boards.erase(id); };
  return change;
}

// Holds the save thread until released, as a long save ahead in the queue would.
class saveThreadHeld {
 public:
  saveThreadHeld() {
    auto wait = [opened = opened_.get_future().share()] { opened.wait(); };
    asio::post(configSaveThread(), std::move(wait));
  }
  saveThreadHeld(const saveThreadHeld&) = delete;
  saveThreadHeld& operator=(const saveThreadHeld&) = delete;
  ~saveThreadHeld() { release(); }
  void release() {
    if (!released_) opened_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> opened_;
  bool released_ = false;
};

// The handlers await commitChange and answer with what it returns: it must not return before the
// file holds the change, even when the save thread is busy with an earlier save.
TEST_F(ConfigFile, ChangeIsAnsweredOnlyOnceTheFileHoldsIt) {
  ASSERT_EQ(saveConfig(), std::nullopt);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  saveThreadHeld held;
  std::future<configCommit> answered =
      asio::co_spawn(io, commitChange(registering(9)), asio::use_future);
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered while the save before it had not finished";
  EXPECT_FALSE(inMemory(9)) << "made before the change ahead of it was saved";
  held.release();
  EXPECT_EQ(answered.get(), configCommit::saved);
  EXPECT_TRUE(onDisk().Boards.contains(9));
  EXPECT_TRUE(inMemory(9));
  work.reset();
  loop.join();
}

// A change whose save fails is undone before the next change is made, so the next save never
// carries it: in memory and on disk only the second change is left.
TEST_F(ConfigFile, FailedSaveIsUndoneBeforeTheNextChange) {
  ASSERT_EQ(saveConfig(), std::nullopt);
  configCommit first = configCommit::declined, second = configCommit::declined;
  bool firstSeenBySecond = true;
  configChange next = registering(8);
  next.Apply = [apply = next.Apply, &firstSeenBySecond] {
    firstSeenBySecond = config.Boards.contains(7);
    return apply();
  };
  {
    saveThreadHeld held;
    // rename() cannot put a file where a directory is, whoever runs the test.
    std::filesystem::remove(configFile);
    std::filesystem::create_directory(configFile);
    auto failing = [&first] { first = commitConfigChange(registering(7)); };
    auto clearing = [] { std::filesystem::remove(configFile); };
    auto saving = [&second, &next] { second = commitConfigChange(next); };
    asio::post(configSaveThread(), std::move(failing));
    asio::post(configSaveThread(), std::move(clearing));
    asio::post(configSaveThread(), std::move(saving));
  }
  std::promise<void> drained;
  auto mark = [&drained] { drained.set_value(); };
  asio::post(configSaveThread(), std::move(mark));
  drained.get_future().wait();

  EXPECT_EQ(first, configCommit::undone);
  EXPECT_EQ(second, configCommit::saved);
  EXPECT_FALSE(firstSeenBySecond) << "the second change was made on top of the unsaved first";
  EXPECT_FALSE(inMemory(7));
  EXPECT_TRUE(inMemory(8));
  const configMain disk = onDisk();
  EXPECT_FALSE(disk.Boards.contains(7));
  EXPECT_TRUE(disk.Boards.contains(8));
  EXPECT_FALSE(configSaveFailing());
}

}  // namespace
