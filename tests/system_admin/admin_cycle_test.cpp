/*
 * Walks one administrator session through a real server from a refused login to the logout.
 * Requests go through the curl program, whose cookie jar carries the session from call to call,
 * while a separate board program sends the sensor frames. Each step relies on the state left by
 * the one before, so the order matters. Results are checked in up to three places: the HTTP
 * answer, the server's printed output and config.json on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sensorgate.h"

namespace {

struct curlAnswer {
  // Stays 0 when curl printed no status code.
  int status = 0;
  std::string body;
  std::string headers;
};

// Returns the whole file, or an empty string when it cannot be opened, so a missing file shows up
// as a failed search in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One request with curl, sharing a cookie jar across calls the way a browser would.
class curlClient {
 public:
  // Keeps only a reference, so dir must outlive the client.
  explicit curlClient(const tempDir& dir) : dir_(dir) {}

  curlAnswer request(const std::string& method, const std::string& path,
                     const std::vector<std::string>& form = {}) {
    // The jar is both read (-b) and written (-c). Body and headers go to files, which leaves the
    // status code from -w as the only regular output to capture.
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "-X",
                                     method,
                                     "-c",
                                     jar(),
                                     "-b",
                                     jar(),
                                     "-o",
                                     dir_.file("body"),
                                     "-D",
                                     dir_.file("headers"),
                                     "-w",
                                     "%{http_code}",
                                     "--noproxy",
                                     "*"};
    for (const auto& field : form) {
      // curl encodes only what follows the first '=', so each field is given as plain name=value
      // text.
      argv.push_back("--data-urlencode");
      argv.push_back(field);
    }
    argv.push_back("http://127.0.0.1:9080" + path);
    // Otherwise an answer without a body could leave the previous answer's text to be read.
    std::filesystem::remove(dir_.file("body"));
    childProcess curl(argv);
    curl.wait(20s);
    curlAnswer answer;
    std::string out = curl.output();
    answer.status = out.empty() ? 0 : std::atoi(out.c_str());
    answer.body = readFile(dir_.file("body"));
    answer.headers = readFile(dir_.file("headers"));
    return answer;
  }

 private:
  std::string jar() const { return dir_.file("cookies"); }
  const tempDir& dir_;
};

std::optional<int> sendFrames(const std::string& id, const std::string& keyHex,
                              const std::string& acc) {
  childProcess board({SENSORGATE_BOARD_BINARY, "--id", id, "--key", keyHex, "--acc", acc, "--light",
                      "1", "--count", "1"});
  // A board that does not finish in time gives no value, which compares unequal to the expected 0.
  return board.wait(20s);
}

TEST(adminCycle, LoginRegisterSendChangeDeleteLogout) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  tempDir client;
  curlClient curl(client);

  // A refused login is answered with status 200, so the missing cookie and the redirect on the
  // next request are what prove the refusal.
  auto refused = curl.request("POST", "/login", {"username=admin", "password=wrong"});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.headers.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(curl.request("GET", "/admin/config").status, 307);

  auto login = curl.request("POST", "/login",
                            {"username=admin", std::string("password=") + testAdminPassword});
  // Fatal, unlike most header checks, because every later step needs this session.
  ASSERT_EQ(login.status, 307) << server.output();
  EXPECT_NE(login.headers.find("Location: /admin"), std::string::npos);
  // The needle ends in a backslash and the letter n, not in a line break.
  EXPECT_TRUE(server.waitForOutput("User admin successfully logged in\\n"));

  // 32 hex digits are 16 bytes, matching keysize=128.
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  auto registered = curl.request("POST", "/admin/board", {"id=42", "keysize=128", "key=" + key});
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_NE(registered.body.find("\"KEY16\":\"" + key + "\""), std::string::npos);
  // Read straight after the answer, so the change has to be on disk by the time the server
  // replies.
  EXPECT_NE(readFile(server.dir.file("config.json")).find("\"42\":{\"ID\":42"), std::string::npos);

  ASSERT_EQ(sendFrames("42", key, "5"), 0);
  ASSERT_TRUE(server.waitForOutput("ACC: 5, LIGHT: true")) << server.output();
  auto logs = curl.request("GET", "/admin/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_NE(logs.body.find("{\"id\":42,"), std::string::npos) << logs.body;
  EXPECT_NE(logs.body.find("ACC: 5, LIGHT: true"), std::string::npos) << logs.body;

  // 64 digits are 32 bytes, matching keysize=256. Posting id 42 again replaces the key of the
  // existing board.
  const std::string newKey(64, 'e');
  auto changed = curl.request("POST", "/admin/board", {"id=42", "keysize=256", "key=" + newKey});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(changed.body.find("\"KEY16\":\"" + newKey + "\""), std::string::npos);
  // The new value 6 tells this frame apart from the first, whose line is still in the captured
  // output.
  ASSERT_EQ(sendFrames("42", newKey, "6"), 0);
  EXPECT_TRUE(server.waitForOutput("ACC: 6, LIGHT: true")) << server.output();

  auto deleted = curl.request("DELETE", "/admin/board/42");
  EXPECT_EQ(deleted.status, 200);
  // The answer shows the boards as a list, while the file keeps them as an object keyed by id,
  // hence [] here and {} below.
  EXPECT_NE(deleted.body.find("\"boards\":[]"), std::string::npos) << deleted.body;
  EXPECT_NE(readFile(server.dir.file("config.json")).find("\"boards\":{}"), std::string::npos);

  auto logout = curl.request("GET", "/admin/logout");
  EXPECT_EQ(logout.status, 307);
  EXPECT_NE(logout.headers.find("Location: /login"), std::string::npos);
  // Repeats the first check with the same jar, showing that the logout ended the session.
  EXPECT_EQ(curl.request("GET", "/admin/config").status, 307);
}

}  // namespace
