#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/config/config.h"
#include "server/config/configjson.h"
#include "tests/support/process.h"

namespace asio = boost::asio;

namespace {

configMain onDisk() {
  std::ifstream in(configFile);
  std::stringstream text;
  text << in.rdbuf();
  configMain c;
  EXPECT_EQ(decodeConfig(c, text.str()), std::nullopt);
  return c;
}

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

class ConfigCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    stateHold hold;
    setConfigDefaults();
    ASSERT_EQ(saveConfig(), std::nullopt);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
    stateHold hold;
    setConfigDefaults();
  }

  tempDir dir_;
  std::string savedCwd_;
};

// The handlers await commitChange and answer with what it returns: it must not return before the
// file holds the change, even when the save thread is busy with an earlier save.
TEST_F(ConfigCommit, ChangeIsAnsweredOnlyOnceTheFileHoldsIt) {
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
TEST_F(ConfigCommit, FailedSaveIsUndoneBeforeTheNextChange) {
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
