#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/influx.h"
#include "tests/support/sensorgate.h"

namespace json = boost::json;

namespace {

const std::string key7 = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string key8 = fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
const std::string key9 =
    fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr std::uint16_t metricsPort = 9102;

std::string plaintextOf(std::uint32_t acc) {
  return boardPlaintext(acc, 1).substr(0, 5);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the frame on a connection of its own and waits until the server has closed it or has
// gone on waiting for the next frame; the connection's local address.
std::string sendOnce(const std::string& frame) {
  uniqueFd fd = connectTcp("127.0.0.1", 9000);
  if (!fd || !sendAll(fd.get(), frame)) return {};
  std::string peer = localAddressText(fd.get());
  ::shutdown(fd.get(), SHUT_WR);
  readUntilClosed(fd.get());
  return peer;
}

json::object boardIn(const json::value& view, std::int64_t id) {
  for (const auto& b : view.at("boards").as_array())
    if (b.at("ID").to_number<std::int64_t>() == id) return b.as_object();
  return {};
}

void login(const tempDir& jar) {
  webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
}

std::uint64_t metric(std::string_view series) {
  const std::string text = simpleRequest(metricsPort, "GET", "/metrics").body;
  const auto at = text.find("\n" + std::string(series) + " ");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + series.size() + 2));
}

sensorgateOptions sealedOptions(std::vector<fixtureBoard> boards,
                                std::string_view influx = "null") {
  sensorgateOptions options;
  options.configJson = fixtureConfig(boards, {{"admin", testAdminPassword}}, influx);
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

// Random frames under a sealed board's ID, each on a connection of its own, change nothing of the
// board, reach neither the event log nor the database, and the output stays small; a frame
// sealed under the key goes through afterwards.
TEST(sealedLink, forgedFramesChangeNothing) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  const std::string lastSeen = "2024-05-01T12:00:00+02:00";
  sensorgateProcess server(
      sealedOptions({{7, key7, lastSeen, true}},
                    "{\"domain\":\"" + db.domain() +
                        "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}"));
  ASSERT_TRUE(server.ready) << server.output();

  constexpr int forgeries = 10000, clients = 16;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([t, &sent] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < forgeries / clients; ++i) {
        // Lengths around every boundary: nothing, too short for counter and tag, a tag over a
        // plaintext too short, and longer ones.
        const std::uint16_t length = static_cast<std::uint16_t>(random() % 80);
        std::string frame = frameHeader(7, length);
        for (std::uint16_t b = 0; b < length; ++b) frame.push_back(static_cast<char>(random()));
        if (!sendOnce(frame).empty()) ++sent;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(sent.load(), forgeries);

  EXPECT_EQ(metric("sensorgate_frames_refused_total{reason=\"bad_tag\"}") +
                metric("sensorgate_frames_refused_total{reason=\"bad_length\"}"),
            static_cast<std::uint64_t>(forgeries));
  EXPECT_EQ(metric("sensorgate_frames_decoded_total"), 0u);
  const std::string out = server.output();
  EXPECT_EQ(countOf(out, "Connection closed "), static_cast<std::size_t>(forgeries))
      << "each refusal ends its connection";
  EXPECT_EQ(countOf(out, "Connection from ID 7"), 0u);
  EXPECT_EQ(countOf(out, "Payload: "), 0u);
  EXPECT_EQ(countOf(out, "Message: "), 0u);
  // One refusal line a second at most, each followed by the count of those left out.
  const std::size_t lines = countOf(out, "Sealed frame of board 7 from ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2)
      << "in " << seconds.count() << " s";
  EXPECT_LE(countOf(out, "Sealed frames of board 7: "), lines);

  tempDir jar;
  login(jar);
  EXPECT_EQ(boardIn(json::parse(webGet(jar, "/admin/config")), 7).at("LastSeen").as_string(),
            lastSeen);
  const json::object state = boardIn(json::parse(webGet(jar, "/admin/boards")), 7);
  EXPECT_EQ(state.at("Frames"), 0);
  EXPECT_EQ(state.at("Connections"), 0);
  EXPECT_TRUE(state.at("Address").is_null()) << state;
  EXPECT_TRUE(state.at("Failure").is_null()) << state;
  EXPECT_TRUE(state.at("Counter").is_null()) << state;
  EXPECT_EQ(json::parse(webGet(jar, "/admin/logs")).as_array().size(), 1u) << "the start only";

  sendOnce(buildSealedFrame(7, key7, 1, plaintextOf(513)));
  ASSERT_TRUE(server.waitForOutput("ACC: 513, LIGHT: true\n")) << server.output().substr(0, 4096);
  for (int i = 0; i < 100 && db.points("accelerometer").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  const auto points = db.points("accelerometer");
  ASSERT_EQ(points.size(), 1u) << "the sealed frame's point, and none of the forgeries";
  EXPECT_EQ(points[0].value, 513);
  EXPECT_NE(boardIn(json::parse(webGet(jar, "/admin/config")), 7).at("LastSeen").as_string(),
            lastSeen);
}

// Each refusal is one line with the board, the peer and the reason, on boards of each key size;
// a plain frame sent for a sealed board is a forgery like any other.
TEST(sealedLink, refusalsNameBoardPeerAndReason) {
  sensorgateProcess server(sealedOptions({{7, key7, "1970-01-01T00:00:00Z", true},
                                          {8, key8, "1970-01-01T00:00:00Z", true},
                                          {9, key9, "1970-01-01T00:00:00Z", true}}));
  ASSERT_TRUE(server.ready) << server.output();
  std::string frame9 = buildSealedFrame(9, key9, 1, plaintextOf(1));
  frame9.back() = static_cast<char>(frame9.back() ^ 0x80);
  struct row {
    const char* name;
    std::string frame;
    std::string reason;
  };
  const row rows[] = {
      {"plain frame", buildFrame(7, key7, boardPlaintext(513, 1)), "bad tag"},
      {"too short", frameHeader(8, 10) + std::string(10, 'x'),
       "too short: payload of 10 bytes is too short for the counter and the tag"},
      {"one bit of the tag", frame9, "bad tag"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string peer = sendOnce(r.frame);
    const std::uint16_t id = static_cast<std::uint8_t>(r.frame[0]);
    const std::string line = "Sealed frame of board " + std::to_string(id) + " from " + peer +
                             " refused: " + r.reason + "\n";
    ASSERT_TRUE(server.waitForOutput("Connection closed " + peer + "\n")) << server.output();
    const std::string out = server.output();
    const auto from = out.find("Connection from " + peer + "\n");
    EXPECT_EQ(out.substr(from),
              "Connection from " + peer + "\n" + line + "Connection closed " + peer + "\n");
  }
  EXPECT_EQ(metric("sensorgate_frames_refused_total{reason=\"bad_tag\"}"), 2u);
  EXPECT_EQ(metric("sensorgate_frames_refused_total{reason=\"bad_length\"}"), 1u);
}

// A frame is accepted once: a replay is refused on the same connection and on others, after a
// graceful restart, and after a kill -9 that came once the frame's counter was durable.
TEST(sealedLink, replayedFramesAreRefusedAcrossRestarts) {
  sensorgateProcess server(sealedOptions({{7, key7, "1970-01-01T00:00:00Z", true}}));
  ASSERT_TRUE(server.ready) << server.output();
  const std::string first = buildSealedFrame(7, key7, 100, plaintextOf(1));
  auto accepted = [&](std::uint32_t acc) {
    return countOf(server.output(), "ACC: " + std::to_string(acc) + ", LIGHT: true\n");
  };

  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board && sendAll(board.get(), first));
  ASSERT_TRUE(server.waitForOutput("ACC: 1, LIGHT: true\n")) << server.output();
  const std::string peer = sendOnce(first);
  EXPECT_TRUE(server.waitForOutput("Sealed frame of board 7 from " + peer +
                                   " refused: replayed or old counter 100, not above 100, the "
                                   "highest accepted\n"))
      << server.output();
  ASSERT_TRUE(sendAll(board.get(), first));
  EXPECT_TRUE(peerClosed(board.get())) << "refused on its own connection too";
  sendOnce(buildSealedFrame(7, key7, 99, plaintextOf(1)));
  EXPECT_EQ(accepted(1), 1u);

  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->wait(20s), 0) << server.output();
  ASSERT_TRUE(server.restart()) << server.output();
  sendOnce(first);
  sendOnce(buildSealedFrame(7, key7, 101, plaintextOf(2)));
  ASSERT_TRUE(server.waitForOutput("ACC: 2, LIGHT: true\n")) << server.output();
  EXPECT_EQ(accepted(1), 0u) << "a new process's output";

  // Beyond the 200 ms within which an accepted counter reaches the disk.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.restart()) << server.output();  // kill -9 first
  sendOnce(first);
  sendOnce(buildSealedFrame(7, key7, 101, plaintextOf(2)));
  sendOnce(buildSealedFrame(7, key7, 102, plaintextOf(3)));
  ASSERT_TRUE(server.waitForOutput("ACC: 3, LIGHT: true\n")) << server.output();
  EXPECT_EQ(accepted(1) + accepted(2), 0u) << server.output();
  EXPECT_NE(server.output().find("refused: replayed or old counter 100, not above 101"),
            std::string::npos)
      << server.output();
}

// The web interface switches a board between plain and sealed frames, effective with the next
// frame, and resets its counter for a replaced board.
TEST(sealedLink, switchedAndResetThroughTheWebInterface) {
  sensorgateProcess server(sealedOptions({{7, key7}}));
  ASSERT_TRUE(server.ready) << server.output();
  tempDir jar;
  login(jar);
  auto sealed = [&](const char* value) {
    return boardIn(json::parse(webGet(jar, "/admin/board",
                                      {"id=7", "keysize=128", std::string("sealed=") + value})),
                   7)
        .at("Sealed")
        .as_bool();
  };
  auto plain = [](std::uint32_t acc) { return buildFrame(7, key7, boardPlaintext(acc, 1)); };
  auto sealedFrame = [](std::uint64_t counter, std::uint32_t acc) {
    return buildSealedFrame(7, key7, counter, plaintextOf(acc));
  };
  auto accepted = [&](std::uint32_t acc) {
    return countOf(server.output(), "ACC: " + std::to_string(acc) + ", LIGHT: true\n");
  };

  sendOnce(plain(1));
  ASSERT_TRUE(sealed("true"));
  sendOnce(plain(2));
  sendOnce(sealedFrame(5, 3));
  ASSERT_TRUE(server.waitForOutput("ACC: 3, LIGHT: true\n")) << server.output();
  ASSERT_FALSE(sealed("false"));
  sendOnce(sealedFrame(6, 4));
  sendOnce(plain(5));
  ASSERT_TRUE(server.waitForOutput("ACC: 5, LIGHT: true\n")) << server.output();
  ASSERT_TRUE(sealed("true"));
  sendOnce(sealedFrame(1, 6));  // a replaced board starting at 1, refused until the reset
  const json::value reset = json::parse(webGet(jar, "/admin/board/7/reset-counter", {}, "POST"));
  EXPECT_TRUE(boardIn(reset, 7).at("Sealed").as_bool());
  EXPECT_TRUE(server.waitForOutput("Frame counter of board 7 reset by admin\n"));
  sendOnce(sealedFrame(1, 7));
  ASSERT_TRUE(server.waitForOutput("ACC: 7, LIGHT: true\n")) << server.output();
  EXPECT_EQ(boardIn(json::parse(webGet(jar, "/admin/boards")), 7).at("Counter").as_string(), "1");

  for (std::uint32_t acc : {1, 3, 5, 7}) EXPECT_EQ(accepted(acc), 1u) << acc;
  for (std::uint32_t acc : {2, 4, 6}) EXPECT_EQ(accepted(acc), 0u) << acc;
  EXPECT_NE(readFile(server.dir.file("config.json")).find(R"("Sealed":true)"), std::string::npos);
}

// What the firmware encoder makes is what the server takes, for every key size, and a sealed
// frame prints the lines a plain frame does once it has verified.
TEST(sealedLink, firmwareEncoderFramesDecode) {
  sensorgateProcess server(sealedOptions({{7, key7, "1970-01-01T00:00:00Z", true},
                                          {8, key8, "1970-01-01T00:00:00Z", true},
                                          {9, key9, "1970-01-01T00:00:00Z", true}}));
  ASSERT_TRUE(server.ready) << server.output();
  for (const auto& [id, key] : {std::pair{7, key7}, std::pair{8, key8}, std::pair{9, key9}}) {
    SCOPED_TRACE(id);
    const std::string plaintext = plaintextOf(500 + id) + "any padding";
    childProcess encoder({SENSORGATE_SEALED_FRAME_BINARY, std::to_string(id), toHex(key),
                          "4294967296", toHex(plaintext)});
    ASSERT_EQ(encoder.wait(10s), 0) << encoder.output();
    std::string hex = encoder.output();
    ASSERT_FALSE(hex.empty());
    hex.pop_back();
    const std::string peer = sendOnce(fromHex(hex));
    const std::string entry = "ACC: " + std::to_string(500 + id) + ", LIGHT: true";
    ASSERT_TRUE(server.waitForOutput(entry + "\n")) << server.output();
    const std::string out = server.output();
    const std::string lines = "Connection from ID " + std::to_string(id) + " message length 40\n " +
                              hex.substr(0, 8) + "\nPayload: " + hex.substr(8) +
                              "\nMessage: " + toHex(plaintext) + "\nMessage: " + toHex(plaintext) +
                              "\n" + entry + "\n";
    EXPECT_NE(out.find("Connection from " + peer + "\n" + lines), std::string::npos) << out;
  }
}

// The board tool keeps its boot count in a file, as firmware would: every start sends counters
// above the last start's, without a write per frame.
TEST(sealedLink, boardToolCountsAcrossItsStarts) {
  sensorgateProcess server(sealedOptions({{7, key7, "1970-01-01T00:00:00Z", true}}));
  ASSERT_TRUE(server.ready) << server.output();
  tempDir boardDir;
  const std::string counterFile = boardDir.file("board-7.boot");
  for (int start = 1; start <= 2; ++start) {
    childProcess board({SENSORGATE_BOARD_BINARY, "--id", "7", "--key", toHex(key7), "--acc",
                        std::to_string(start * 100), "--acc-step", "1", "--light", "1", "--count",
                        "3", "--sealed", "--counter-file", counterFile});
    ASSERT_EQ(board.wait(20s), 0) << board.output();
    ASSERT_TRUE(server.waitForOutput("ACC: " + std::to_string(start * 100 + 2) + ", LIGHT: true\n"))
        << server.output();
  }
  EXPECT_EQ(countOf(server.output(), "refused"), 0u) << server.output();
  EXPECT_EQ(readFile(counterFile), "2\n");
  tempDir jar;
  login(jar);
  EXPECT_EQ(boardIn(json::parse(webGet(jar, "/admin/boards")), 7).at("Counter").as_string(),
            std::to_string((std::uint64_t{2} << 32) + 2));
}

// A config.json of plain boards is written back byte for byte, and no counter file appears.
TEST(sealedLink, existingConfigIsKeptAsItWas) {
  sensorgateOptions options = sealedOptions({{7, key7, "2024-05-01T12:00:00.5+02:00"}, {9, key9}});
  const std::string before = *options.configJson;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->wait(20s), 0) << server.output();
  EXPECT_EQ(readFile(server.dir.file("config.json")), before);
  EXPECT_FALSE(std::filesystem::exists(server.dir.file("board-counters")));
}

}  // namespace
