#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

// A server whose config.json is volume/config.json mounted over an empty file in its working
// directory, and whatever else mounts (a shell command) does, in a mount namespace of its own.
// Exits 77 where mounting is not allowed.
sensorgateOptions onAVolume(const std::string& mounts) {
  sensorgateOptions options;
  options.prepare = [text = fixtureConfig({})](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("volume"));
    std::ofstream(dir.file("volume/config.json"), std::ios::binary) << text;
    std::ofstream(dir.file("config.json"), std::ios::binary) << "";
  };
  options.launcher = {
      "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      "mount --bind volume/config.json config.json && " + mounts + " || exit 77; exec \"$0\""};
  options.startTimeout = 15s;
  return options;
}

// Registers the boards through the interface; config.json (the volume's) then names them all.
void registerBoards(const sensorgateProcess& server, std::initializer_list<const char*> ids) {
  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty()) << server.output();
  for (const char* id : ids) {
    auto a =
        webRequest("POST", "/admin/board", "id=" + std::string(id) + "&keysize=128&key=", cookie);
    EXPECT_EQ(a.status, 200) << a.body << server.output();
  }
  const std::string saved = readWholeFile(server.dir.file("volume/config.json"));
  for (const char* id : ids)
    EXPECT_NE(saved.find("\"" + std::string(id) + "\":{\"ID\":" + id), std::string::npos) << saved;
  EXPECT_EQ(server.output().find("Failed to write config"), std::string::npos) << server.output();
}

// A config.json mounted into place cannot be renamed over: it is written in place, its previous
// bytes kept beside it, and the server says so once.
TEST(configMount, BindMountedFileIsWrittenInPlace) {
  sensorgateProcess server(onAVolume("true"));
  if (!server.ready && server.process->wait(5s) == 77)
    GTEST_SKIP() << "mounting is not allowed here: " << server.output();
  ASSERT_TRUE(server.ready) << server.output();

  registerBoards(server, {"21", "22"});
  const std::string kept = readWholeFile(server.dir.file("config.json.bak"));
  EXPECT_NE(kept.find("\"21\":{\"ID\":21"), std::string::npos);
  EXPECT_EQ(kept.find("\"22\""), std::string::npos);
  EXPECT_EQ(countOf(server.output(), "cannot be replaced"), 1u) << server.output();
}

// The fault: where no file can be made beside config.json (a read-only directory holding a
// writable file), every save failed, for the temporary file it is written to first. It is
// written in place then, synced like any save.
TEST(configMount, FileInADirectoryThatTakesNoNewFilesIsWrittenInPlace) {
  // The file is put in place first; then the directory, with it, is made read-only.
  sensorgateOptions options = onAVolume(
      "mount --rbind \"$PWD\" \"$PWD\" && mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\"");
  sensorgateProcess server(options);
  if (!server.ready && server.process->wait(5s) == 77)
    GTEST_SKIP() << "mounting is not allowed here: " << server.output();
  ASSERT_TRUE(server.ready) << server.output();

  registerBoards(server, {"31", "32"});
  EXPECT_EQ(countOf(server.output(), "no file can be made in its directory"), 1u)
      << server.output();
}

}  // namespace
