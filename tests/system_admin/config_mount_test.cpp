/*
 * Registers two boards on a server whose config.json is a bind mount, then compares the mounted
 * file, its backup and the log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

// A config.json mounted into place cannot be renamed over: it is written in place, its previous
// bytes kept beside it, and the server says so once.
TEST(configMount, BindMountedFileIsWrittenInPlace) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  const std::string text = *options.configJson;
  options.configJson.reset();
  // The text has to land in the volume; config.json is created empty because a bind mount of a
  // file needs an existing target.
  options.prepare = [&text](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("volume"));
    std::ofstream(dir.file("volume/config.json"), std::ios::binary) << text;
    std::ofstream(dir.file("config.json"), std::ios::binary) << "";
  };
  // sh takes the word after the script as $0, so exec puts that program in the shell's place;
  // status 77 marks a failed mount.
  options.launcher = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                      "mount --bind volume/config.json config.json || exit 77; exec \"$0\""};
  options.startTimeout = 15s;
  sensorgateProcess server(options);
  if (!server.ready && server.process->wait(5s) == 77)
    GTEST_SKIP() << "mounting is not allowed here: " << server.output();
  ASSERT_TRUE(server.ready) << server.output();

  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty()) << server.output();
  for (const char* id : {"21", "22"}) {
    auto a =
        webRequest("POST", "/admin/board", "id=" + std::string(id) + "&keysize=128&key=", cookie);
    EXPECT_EQ(a.status, 200) << a.body << server.output();
  }
  // The mount exists only in the server's namespace; seen from here config.json is still the empty
  // target.
  const std::string saved = readWholeFile(server.dir.file("volume/config.json"));
  EXPECT_NE(saved.find("\"21\":{\"ID\":21"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"22\":{\"ID\":22"), std::string::npos) << saved;
  // The backup is the state between the two saves: 21 was already in, 22 was not.
  const std::string kept = readWholeFile(server.dir.file("config.json.bak"));
  EXPECT_NE(kept.find("\"21\":{\"ID\":21"), std::string::npos);
  EXPECT_EQ(kept.find("\"22\""), std::string::npos);
  EXPECT_EQ(countOf(server.output(), "cannot be replaced"), 1u) << server.output();
  EXPECT_EQ(server.output().find("Failed to write config"), std::string::npos);
}

}  // namespace
