#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/server/forwardqueue.h"
#include "server/utils/timefmt.h"
#include "tests/support/fakehttp.h"
#include "tests/support/influx.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string key7 = "0123456789ABCDEF";
const std::string key9 = "fedcba9876543210fedcba98";

sensorgateOptions gatewayFor(const std::string& domain) {
  sensorgateOptions options;
  options.configJson =
      fixtureConfig({{7, key7}, {9, key9}}, {{"admin", testAdminPassword}},
                    "{\"domain\":\"" + domain +
                        "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}");
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

// The accelerometer values of the frames a server's output shows decrypted: each frame prints
// its plaintext before its database write and again after it.
std::set<std::uint32_t> decodedValues(const std::string& out) {
  std::set<std::uint32_t> values;
  for (std::size_t at = 0; (at = out.find("\nMessage: ", at)) != std::string::npos; ++at) {
    const std::string hex = out.substr(at + 10, 8);
    if (hex.size() < 8) break;
    std::uint32_t value = 0;
    for (int byte = 3; byte >= 0; --byte)
      value = (value << 8) | static_cast<std::uint32_t>(std::stoul(
                                 hex.substr(2 * static_cast<std::size_t>(byte), 2), 0, 16));
    values.insert(value);
  }
  return values;
}

// The accelerometer values in line-protocol bodies.
void addValues(std::string_view body, std::multiset<std::uint32_t>& values) {
  for (std::size_t at = 0; (at = body.find("accelerometer,", at)) != std::string_view::npos; ++at) {
    const std::size_t value = body.find(" value=", at) + 7;
    values.insert(static_cast<std::uint32_t>(
        std::stoul(std::string(body.substr(value, body.find(' ', value) - value)))));
  }
}

// What the queue's files on disk hold: the values waiting for the next start.
std::multiset<std::uint32_t> queuedValues(const sensorgateProcess& gate) {
  std::multiset<std::uint32_t> values;
  const std::string dir = gate.dir.file("forward-queue");
  if (!std::filesystem::exists(dir)) return values;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const segmentScan scan = scanSegment(bytes);
    for (std::size_t at = segmentMagic.size(); at < scan.end;) {
      recordRead record = readRecord(bytes, at);
      addValues(record.body, values);
      at = record.next;
    }
  }
  return values;
}

// The lines a frame prints, as they start.
bool isFrameLine(std::string_view line) {
  return line.starts_with("Connection from ID") || line.starts_with("Payload: ") ||
         line.starts_with("Message: ") || line.starts_with("ACC: ");
}

// A database frozen while boards send (SIGSTOP): decoding keeps the boards' pace and each
// reading is stamped when it arrived; a stop during the freeze keeps everything decoded, and
// once the database thaws the next start delivers it all.
TEST(SystemHang, FrozenDatabaseStallsNoBoardAndAStopMeanwhileLosesNothing) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  sensorgateOptions options = gatewayFor(db.domain());
  options.env.emplace_back("SENSORGATE_THREADS", "2");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();

  // Boards 7 and 9 send a frame every 100 ms each for 4 s; the database freezes after 1 s.
  std::mutex lock;
  std::map<std::uint32_t, std::int64_t> sentAt;  // value -> when its frame went out
  std::thread boards([&] {
    uniqueFd seven = connectTcp("127.0.0.1", 9000);
    uniqueFd nine = connectTcp("127.0.0.1", 9000);
    for (std::uint32_t i = 0; i < 40; ++i) {
      for (std::uint32_t board : {7u, 9u}) {
        const std::uint32_t value = board * 1000 + i;
        const std::string frame =
            buildFrame(static_cast<std::uint16_t>(board), board == 7 ? key7 : key9,
                       boardPlaintext(value, i % 2));
        {
          std::lock_guard hold(lock);
          sentAt[value] = nowUnixNanos();
        }
        sendAll((board == 7 ? seven : nine).get(), frame);
      }
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
  });
  std::this_thread::sleep_for(1s);
  db.pause();
  boards.join();
  // Every frame sent during the freeze was decoded within moments of its sending.
  EXPECT_TRUE(gate.process->waitForCount("\nACC: ", 80, 3s)) << gate.output();
  const std::string during = gate.output();
  EXPECT_EQ(decodedValues(during).size(), 80u);
  EXPECT_EQ(countOf(during, "\nACC: "), 80u);
  EXPECT_EQ(countOf(during, "Influx server has not answered within 1000 ms"), 1u) << during;

  gate.process->signal(SIGTERM);
  EXPECT_EQ(gate.process->wait(20s), 0) << gate.output();
  const std::string stopped = gate.output();
  EXPECT_NE(stopped.find("points wait in the forward queue for the next start"), std::string::npos)
      << stopped;

  db.resume();
  ASSERT_TRUE(gate.restart()) << gate.output();
  std::vector<influxPoint> points;
  for (int i = 0; i < 200 && points.size() < 80; ++i) {
    std::this_thread::sleep_for(100ms);
    points = db.points("accelerometer");
  }
  ASSERT_EQ(points.size(), 80u) << gate.output();
  for (const influxPoint& p : points) {
    const auto value = static_cast<std::uint32_t>(p.value);
    ASSERT_EQ(sentAt.count(value), 1u) << value;
    // Stamped on arrival: at most a moment after the frame went out, not when the database
    // came back.
    EXPECT_GE(p.time, sentAt[value]) << value;
    EXPECT_LT(p.time - sentAt[value], 2'000'000'000) << value;
  }
  EXPECT_EQ(db.points("light").size(), 80u);
}

// Stops that come while a board streams frames, at any moment of a read: every reading the
// server decoded was delivered or waits in the queue on disk, and no frame line comes after the
// stop's last line.
TEST(SystemHang, StopRacingWithReadsLosesNoDecodedReading) {
  // Answers that take a moment keep writes in flight when the stop comes.
  fakeHttpServer database([](const fakeRequest&, std::size_t) {
    fakeAnswer answer;
    answer.delay = 5ms;
    return answer;
  });
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  for (std::uint32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(gate.restart()) << gate.output();
    }
    std::atomic<bool> sending{true};
    std::vector<std::thread> boards;
    for (std::uint32_t b = 0; b < 16; ++b)
      boards.emplace_back([&sending, b, round] {
        uniqueFd fd = connectTcp("127.0.0.1", 9000);
        // Values of their own for each board and round.
        for (std::uint32_t n = (round * 16 + b) * 100000; sending && fd; ++n) {
          if (!sendAll(fd.get(), buildFrame(7, key7, boardPlaintext(n, 1)))) break;
          std::this_thread::sleep_for(20ms);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
    gate.process->signal(SIGTERM);
    EXPECT_EQ(gate.process->wait(20s), 0) << gate.output();
    sending = false;
    for (std::thread& t : boards) t.join();

    const std::string out = gate.output();
    const auto end = out.find("Server stopped");
    ASSERT_NE(end, std::string::npos) << out;
    for (std::size_t at = out.find('\n', end); at != std::string::npos && at + 1 < out.size();
         at = out.find('\n', at + 1))
      EXPECT_FALSE(isFrameLine(std::string_view(out).substr(at + 1))) << out.substr(end);
    std::multiset<std::uint32_t> kept = queuedValues(gate);
    for (const fakeRequest& r : database.requests()) addValues(r.body, kept);
    const std::set<std::uint32_t> decoded = decodedValues(out);
    EXPECT_GT(decoded.size(), 0u);
    for (std::uint32_t value : decoded) EXPECT_GT(kept.count(value), 0u) << value;
  }
}

}  // namespace
