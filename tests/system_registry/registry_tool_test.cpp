#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/configjson.h"
#include "server/config/lastseen.h"
#include "tests/support/etcd.h"
#include "tests/support/sensorgate.h"

namespace {

struct toolRun {
  int status = -1;
  std::string output;  // standard error (and output, unless it went to a file)
};

// Runs the tool with args; standard output into outFile when one is given.
toolRun runTool(const std::vector<std::string>& args, const std::string& outFile = {}) {
  std::string command = SENSORGATE_REGISTRY_BINARY;
  for (const std::string& a : args) command += " '" + a + "'";
  if (!outFile.empty()) command += " > '" + outFile + "'";
  childProcess tool({"/bin/sh", "-c", command});
  toolRun run;
  run.status = tool.wait(30s).value_or(-1);
  run.output = tool.output();
  return run;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file as the server writes it: the same records give the same text.
std::string canonical(const std::string& text) {
  configMain c;
  EXPECT_FALSE(decodeConfig(c, text));
  return encodeConfig(c);
}

TEST(RegistryTool, ExportWritesTheLatestLastSeenOfEveryGateway) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  tempDir dir;
  const std::vector<fixtureBoard> boards = {{7, std::string(16, 'a'), "2024-05-01T10:00:00Z"},
                                            {300, std::string(16, 'b'), "2024-05-01T10:00:00Z"},
                                            {301, std::string(16, 'c'), "2024-05-01T10:00:00Z"}};
  { std::ofstream(dir.file("config.json")) << fixtureConfig(boards); }
  const std::string url = cluster.url("/fleet");
  ASSERT_EQ(runTool({"import", dir.file("config.json"), url}).status, 0);
  // b saw both boards last (7 at 23:30 UTC, a's 00:00+01:00 being 23:00 UTC); 301 was seen by no
  // one since the import.
  ASSERT_TRUE(cluster.put(lastSeenKey("/fleet", "a", 0), "7 2025-01-01T00:00:00+01:00\n"));
  ASSERT_TRUE(cluster.put(lastSeenKey("/fleet", "a", 1), "300 2025-01-01T00:00:00Z\n"));
  ASSERT_TRUE(cluster.put(lastSeenKey("/fleet", "b", 0), "7 2024-12-31T23:30:00Z\n"));
  ASSERT_TRUE(cluster.put(lastSeenKey("/fleet", "b", 1),
                          "300 2025-01-02T00:00:00.5Z\n301 2020-01-01T00:00:00Z\n"));

  toolRun exported = runTool({"export", url}, dir.file("back.json"));
  ASSERT_EQ(exported.status, 0) << exported.output;
  configMain back;
  ASSERT_FALSE(decodeConfig(back, readFile(dir.file("back.json"))));
  EXPECT_EQ(formatRFC3339(back.Boards.at(7)->LastSeen), "2024-12-31T23:30:00Z");
  EXPECT_EQ(formatRFC3339(back.Boards.at(300)->LastSeen), "2025-01-02T00:00:00.5Z");
  EXPECT_EQ(formatRFC3339(back.Boards.at(301)->LastSeen), "2024-05-01T10:00:00Z")
      << "an older time takes back nothing";

  // Import reads the prefix the same way and ignores the times as before: nothing to replace.
  toolRun again = runTool({"import", "--replace", dir.file("config.json"), url});
  EXPECT_EQ(again.status, 0) << again.output;
}

TEST(RegistryTool, ImportThenExportGivesTheSameFileAndRefusesAFullPrefix) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  tempDir dir;
  // LastSeen goes in with the boards as the file has it, and comes back out as it went in.
  std::vector<fixtureBoard> boards = {{7, std::string(16, 'a'), "2024-05-01T10:00:00.5+02:00"},
                                      {10, std::string(32, 'b'), "1970-01-01T00:00:00Z", true}};
  for (std::uint16_t id = 1000; id < 1300; ++id) boards.push_back({id, std::string(16, 'c')});
  const std::string original =
      fixtureConfig(boards, {{"admin", "pw"}, {"ops", "pw2"}},
                    R"({"domain":"db:8086","database":"sensors","username":"u","password":"p&w"})");
  { std::ofstream(dir.file("config.json")) << original; }
  const std::string url = cluster.url("/fleet");

  toolRun imported = runTool({"import", dir.file("config.json"), url});
  ASSERT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("2 accounts and 302 boards"), std::string::npos)
      << imported.output;

  toolRun exported = runTool({"export", url}, dir.file("back.json"));
  ASSERT_EQ(exported.status, 0) << exported.output;
  EXPECT_EQ(readFile(dir.file("back.json")), canonical(original));

  toolRun again = runTool({"import", dir.file("config.json"), url});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already holds 306 records: --replace to replace them"),
            std::string::npos)
      << again.output;

  // With --replace, the prefix becomes the file: what it lacks is deleted.
  { std::ofstream(dir.file("smaller.json")) << fixtureConfig({{7, std::string(24, 'n')}}); }
  toolRun replaced = runTool({"import", "--replace", dir.file("smaller.json"), url});
  ASSERT_EQ(replaced.status, 0) << replaced.output;
  ASSERT_EQ(runTool({"export", url}, dir.file("small.json")).status, 0);
  EXPECT_EQ(readFile(dir.file("small.json")), canonical(readFile(dir.file("smaller.json"))));
}

TEST(RegistryTool, RefusesWhatItCannotTake) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  tempDir dir;
  { std::ofstream(dir.file("broken.json")) << R"({"admins":{},"boards":{"x":{}}})"; }
  struct refusalCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<refusalCase> cases = {
      {"a file it cannot read whole",
       {"import", dir.file("broken.json"), cluster.url("/p")},
       1,
       "nothing imported"},
      {"no such file", {"import", dir.file("none.json"), cluster.url("/p")}, 1, "cannot read"},
      {"not an etcd address", {"export", "http://127.0.0.1:2379/p"}, 1, "not an etcd:// address"},
      {"etcd away", {"export", "etcd://127.0.0.1:1/p"}, 1, "127.0.0.1:1"},
      {"no command", {}, 2, "Usage:"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    toolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  // Nothing of the broken file reached etcd.
  EXPECT_EQ(
      cluster.post(0, "/v3/kv/range", R"({"key":"L3Av","range_end":"L3Aw"})").body.find("kvs"),
      std::string::npos);
}

}  // namespace
