#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server/config/config.h"
#include "server/config/configjson.h"
#include "tests/system_faults/fault_client.h"

namespace {

// 32 hex digits make 16 bytes, matching the keysize=128 sent with them. The result is later
// compared as text with the stored KEY16.
std::string randomKeyHex(std::mt19937& rng) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += digits[rng() % 16];
  return hex;
}

// The boards of a config.json text by ID, with their keys in hex; nothing when it does not read.
std::optional<std::map<std::uint16_t, std::string>> boardsOf(const std::string& text) {
  configMain c;
  // A truthy result from decodeConfig is an error.
  if (decodeConfig(c, text)) return std::nullopt;
  std::map<std::uint16_t, std::string> out;
  for (const auto& [id, board] : c.Boards) out[id] = board->KEY16;
  return out;
}

// Kill -9 lands anywhere: between requests, inside a handler, in the middle of a save. After
// each restart the file must read and hold every change that was answered 200; a change that got
// no answer may have landed or not.
TEST(SystemFaults, KilledAtRandomDuringChangesKeepsEveryAnsweredChange) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::map<std::uint16_t, std::string> expected;
  std::set<std::uint16_t> unanswered;
  std::string file = fixtureConfig({});
  int changes = 0, kills = 0;

  auto checkFile = [&](const std::string& text) {
    auto boards = boardsOf(text);
    ASSERT_TRUE(boards) << text;
    for (std::uint16_t id = 1; id <= 40; ++id) {
      if (unanswered.contains(id)) {
        if (boards->count(id))
          expected[id] = boards->at(id);
        else
          expected.erase(id);
        continue;
      }
      auto want = expected.find(id);
      auto have = boards->find(id);
      ASSERT_EQ(want == expected.end(), have == boards->end()) << "board " << id << "\n" << text;
      if (have != boards->end()) {
        EXPECT_EQ(have->second, want->second) << "board " << id;
      }
    }
    unanswered.clear();
  };

  while (changes < 1000) {
    sensorgateOptions options;
    options.configJson = file;
    sensorgateProcess server(options);
    ASSERT_TRUE(server.ready) << server.output();
    ASSERT_EQ(countOf(server.output(), "Failed to unmarshal config"), 0u) << server.output();
    std::string cookie = loginCookie();
    ASSERT_FALSE(cookie.empty()) << server.output();

    const auto delay = std::chrono::milliseconds(rng() % 100);
    const pid_t pid = server.process->pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    for (;;) {
      const auto id = static_cast<std::uint16_t>(1 + rng() % 40);
      webAnswer answer;
      std::optional<std::string> outcome;  // the board's key once answered, nullopt: deleted
      if (expected.contains(id) && rng() % 3 == 0) {
        answer = webRequest("DELETE", "/admin/board/" + std::to_string(id), {}, cookie);
      } else {
        outcome = randomKeyHex(rng);
        answer = webRequest("POST", "/admin/board",
                            "id=" + std::to_string(id) + "&keysize=128&key=" + *outcome, cookie);
      }
      if (answer.status == 0) {
        unanswered.insert(id);
        break;
      }
      ASSERT_EQ(answer.status, 200) << answer.body;
      if (outcome)
        expected[id] = *outcome;
      else
        expected.erase(id);
      ++changes;
    }
    killer.join();
    ASSERT_TRUE(server.process->wait(10s));
    ++kills;
    file = readWholeFile(server.dir.file("config.json"));
    checkFile(file);
    if (HasFatalFailure()) return;
  }
  RecordProperty("kills", kills);
  sensorgateOptions options;
  options.configJson = file;
  sensorgateProcess last(options);
  ASSERT_TRUE(last.ready) << last.output();
  EXPECT_EQ(countOf(last.output(), "Failed to unmarshal config"), 0u);
}

struct failedChange {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
};

// A disk that fills up under the server: each change is refused with 500, config.json stays as
// it was and so does what the server reports; once there is room again changes succeed.
TEST(SystemFaults, FullDiskRefusesTheChangeAndKeepsTheFile) {
  // A mount namespace of our own keeps the small file system away from the rest of the machine
  // and lets it vanish with the test.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);

  int mountError = 0;
  sensorgateOptions options;
  options.configJson = fixtureConfig({{1, std::string(16, 'k')}, {2, std::string(16, 'j')}},
                                     {{"admin", testAdminPassword}, {"other", "other-pw"}});
  options.prepare = [&](const tempDir& dir) {
    std::string keep = readWholeFile(dir.file("config.json"));
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      mountError = errno;
      return;
    }
    std::filesystem::create_directories(dir.file("server"));
    std::filesystem::create_directory_symlink(SENSORGATE_SOURCE_DIR "/server/templates",
                                              dir.file("server/templates"));
    std::ofstream(dir.file("config.json"), std::ios::binary) << keep;
  };
  sensorgateProcess server(options);
  if (mountError) GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(mountError);
  // Lets the working directory itself be removed once the test is over.
  struct unmountAtEnd {
    std::string path;
    ~unmountAtEnd() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{server.dir.path()};
  ASSERT_TRUE(server.ready) << server.output();
  std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty());

  const std::string before = readWholeFile(server.dir.file("config.json"));
  const std::string viewBefore = webRequest("GET", "/admin/config", {}, cookie).body;
  {
    std::ofstream filler(server.dir.file("filler"), std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }

  const failedChange cases[] = {
      {"register a board", "POST", "/admin/board",
       "id=7&keysize=128&key=000102030405060708090a0b0c0d0e0f"},
      {"change a key", "POST", "/admin/board",
       "id=1&keysize=256&key=000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f"},
      {"delete a board", "DELETE", "/admin/board/2", ""},
      {"delete an account", "DELETE", "/admin/user/other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = webRequest(c.method, c.target, c.body, cookie);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(readWholeFile(server.dir.file("config.json")), before);
    EXPECT_EQ(webRequest("GET", "/admin/config", {}, cookie).body, viewBefore);
  }
  EXPECT_TRUE(server.waitForOutput("Failed to write config")) << server.output();

  std::filesystem::remove(server.dir.file("filler"));
  auto registered = webRequest("POST", "/admin/board",
                               "id=7&keysize=128&key=000102030405060708090a0b0c0d0e0f", cookie);
  EXPECT_EQ(registered.status, 200) << registered.body;
  auto boards = boardsOf(readWholeFile(server.dir.file("config.json")));
  ASSERT_TRUE(boards);
  EXPECT_EQ(boards->count(7), 1u);
  EXPECT_EQ(boards->count(2), 1u);
}

// A config.json that exists but cannot be read ends start-up with status 1 before either port
// is opened.
TEST(SystemFaults, UnreadableConfigEndsStartUpBeforeAnyPortOpens) {
  struct unreadable {
    const char* name;
    std::function<void(const tempDir&)> plant;
  };
  const unreadable cases[] = {
      {"symbolic link loop",
       [](const tempDir& dir) {
         std::filesystem::remove(dir.file("config.json"));
         // The link points to itself, so the name exists but opening it fails.
         std::filesystem::create_symlink("config.json", dir.file("config.json"));
       }},
      {"no read permission",
       [](const tempDir& dir) { ::chmod(dir.file("config.json").c_str(), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensorgateOptions options;
    options.configJson = fixtureConfig({});
    // The server should end before the device port opens, so there is no link to wait for.
    options.waitForDeviceLink = false;
    options.prepare = c.plant;
    sensorgateProcess server(options);
    if (std::string(c.name) == "no read permission" &&
        std::ifstream(server.dir.file("config.json")).is_open())
      continue;  // a privileged runner reads it anyway
    EXPECT_EQ(server.process->wait(10s), 1) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("Unable to open config file\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Service socket ready"), std::string::npos) << out;
    EXPECT_EQ(out.find("http server started"), std::string::npos) << out;
    EXPECT_FALSE(connectTcp("127.0.0.1", 9080, 200ms));
    EXPECT_FALSE(connectTcp("127.0.0.1", 9000, 200ms));
  }
}

}  // namespace
