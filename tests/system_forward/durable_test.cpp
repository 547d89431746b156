#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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
  // The runner's own proxy settings must not reach the loopback database.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Frames of board 7 with the values from..to-1 (light on odd values), back to back.
std::string framesOf7(std::uint32_t from, std::uint32_t to) {
  std::string frames;
  for (std::uint32_t acc = from; acc < to; ++acc)
    frames += buildFrame(7, key7, boardPlaintext(acc, acc % 2));
  return frames;
}

std::string eventLine(std::uint32_t acc) {
  return "ACC: " + std::to_string(acc) + ", LIGHT: " + (acc % 2 ? "true" : "false") + "\n";
}

// Waits until the database holds count points of the measurement.
std::vector<influxPoint> pointsWhenThere(const influxServer& db, std::size_t count,
                                         const char* measurement = "accelerometer",
                                         std::chrono::seconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<influxPoint> points;
  while (std::chrono::steady_clock::now() < until) {
    points = db.points(measurement);
    if (points.size() >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return points;
}

std::multiset<double> valuesOf(const std::vector<influxPoint>& points) {
  std::multiset<double> values;
  for (const influxPoint& p : points) values.insert(p.value);
  return values;
}

std::multiset<double> range(std::uint32_t from, std::uint32_t to) {
  std::multiset<double> values;
  for (std::uint32_t v = from; v < to; ++v) values.insert(v);
  return values;
}

// The lines of a server's output about its queue and the database, to show with a failure.
std::string queueLines(const std::string& out) {
  std::string lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = std::min(out.find('\n', at), out.size());
    std::string_view line(out.data() + at, end - at);
    if (line.starts_with("Forward queue") || line.starts_with("Influx server") ||
        line.starts_with("Server stopped"))
      lines.append(line).push_back('\n');
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> queueFiles(const sensorgateProcess& gate) {
  std::vector<std::string> names;
  const std::string dir = gate.dir.file("forward-queue");
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The path of a program found on PATH (children are started without a search).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A database that takes every write and holds its answer for a minute until answering is set.
fakeScript holdUntil(const std::atomic<bool>& answering) {
  return [&answering](const fakeRequest&, std::size_t) {
    fakeAnswer answer;
    if (!answering) answer.delay = 60s;
    return answer;
  };
}

// Many boards at once on three network threads: connection i sends one frame with the value i,
// boards 7 and 9 in turn, enough of them that every thread has boards and that each thread's
// frames outnumber the requests it may have in flight.
constexpr std::uint32_t crowd = 40;

sensorgateOptions crowdGateway(const std::string& domain) {
  sensorgateOptions options = gatewayFor(domain);
  options.env.emplace_back("SENSORGATE_THREADS", "3");
  return options;
}

std::vector<uniqueFd> sendCrowd() {
  std::vector<uniqueFd> boards;
  for (std::uint32_t i = 0; i < crowd; ++i) {
    uniqueFd board = connectTcp("127.0.0.1", 9000);
    if (!board) break;
    const bool seven = i % 2 == 0;
    if (!sendAll(board.get(), buildFrame(seven ? 7 : 9, seven ? key7 : key9, boardPlaintext(i, 0))))
      break;
    boards.push_back(std::move(board));
  }
  return boards;
}

// The accelerometer values in the requests' bodies, each time it was sent.
std::multiset<double> sentValues(const std::vector<fakeRequest>& requests, std::size_t from = 0) {
  std::multiset<double> values;
  for (std::size_t r = from; r < requests.size(); ++r) {
    const std::string& body = requests[r].body;
    for (std::size_t at = 0; (at = body.find("accelerometer,", at)) != std::string::npos; ++at) {
      const std::size_t value = body.find(" value=", at) + 7;
      values.insert(std::stod(body.substr(value, body.find(' ', value) - value)));
    }
  }
  return values;
}

// The database goes away while boards send and comes back: every reading arrives, with the time
// stamp of its frame, not that of its late delivery.
TEST(SystemDurable, DatabaseAwayAndBackGetsEveryPointWithItsOwnStamp) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  sensorgateProcess gate(gatewayFor(db.domain()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(100, 103)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(102))) << gate.output();

  db.stop();
  const std::int64_t awayFrom = nowUnixNanos();
  ASSERT_TRUE(sendAll(board.get(), framesOf7(200, 220)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(219))) << gate.output();
  const std::int64_t awayTo = nowUnixNanos();
  EXPECT_EQ(countOf(gate.output(), "Failed send to influx server\n"), 20u) << gate.output();
  std::this_thread::sleep_for(1500ms);  // the drain task tries and fails at least once

  ASSERT_TRUE(db.start()) << db.output();
  ASSERT_TRUE(sendAll(board.get(), framesOf7(300, 303)));
  std::vector<influxPoint> acc = pointsWhenThere(db, 26);
  std::vector<influxPoint> light = pointsWhenThere(db, 26, "light");
  std::multiset<double> expected = range(100, 103);
  expected.merge(range(200, 220));
  expected.merge(range(300, 303));
  EXPECT_EQ(valuesOf(acc), expected);
  ASSERT_EQ(light.size(), acc.size());
  for (const influxPoint& p : acc) {
    if (p.value >= 200 && p.value < 220) {
      EXPECT_GE(p.time, awayFrom) << p.value;
      EXPECT_LE(p.time, awayTo) << p.value;
    }
  }
  std::map<std::int64_t, double> lightAt;
  for (const influxPoint& p : light) lightAt[p.time] = p.value;
  for (const influxPoint& p : acc) {
    ASSERT_TRUE(lightAt.count(p.time)) << "both lines keep one stamp: " << p.value;
    EXPECT_EQ(lightAt[p.time], static_cast<int>(p.value) % 2) << p.value;
  }
}

// A database that takes the requests and never answers, then the server is killed: every frame
// of a crowd of boards on several threads arrives after the restart, those whose writes waited
// for a free request too.
TEST(SystemDurable, KillWithACrowdWaitingLosesNoFrame) {
  std::atomic<bool> answering{false};
  fakeHttpServer database(holdUntil(answering));
  sensorgateProcess gate(crowdGateway(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  std::vector<uniqueFd> boards = sendCrowd();
  ASSERT_EQ(boards.size(), crowd);
  ASSERT_TRUE(gate.process->waitForCount("Payload: ", crowd)) << gate.output();
  // The last frames' journal records are written at the end of the loop's turn.
  std::this_thread::sleep_for(200ms);
  const std::size_t held = database.requests().size();
  EXPECT_LT(held, crowd) << "frames share requests";

  gate.process->signal(SIGKILL);
  ASSERT_TRUE(gate.process->wait(5s));
  answering = true;
  ASSERT_TRUE(gate.restart()) << gate.output();
  EXPECT_TRUE(gate.waitForOutput("Forward queue recovered 80 points from forward-queue\n"))
      << gate.output();
  ASSERT_TRUE(database.waitForRequests(held + 1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sentValues(database.requests(), held), range(0, crowd));
}

// A database that takes the request and never answers, then the server is killed: the reading it
// had decoded is sent after the restart, with its stamp.
TEST(SystemDurable, KillWithWritesInFlightLosesNothing) {
  std::atomic<bool> answering{false};
  fakeHttpServer database(holdUntil(answering));
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(40, 41)));
  ASSERT_TRUE(database.waitForRequests(1));
  const std::string held = database.requests()[0].body;

  gate.process->signal(SIGKILL);
  ASSERT_TRUE(gate.process->wait(5s));
  answering = true;
  ASSERT_TRUE(gate.restart()) << gate.output();
  EXPECT_TRUE(gate.waitForOutput("Forward queue recovered 2 points from forward-queue\n"))
      << gate.output();
  ASSERT_TRUE(database.waitForRequests(2, 10s));
  EXPECT_EQ(database.requests()[1].body, held);
}

// Queued points wait on disk across a kill of the server and arrive once the database is back.
TEST(SystemDurable, QueueOutlivesAKilledServer) {
  const std::uint16_t port = freeLoopbackPort();
  sensorgateProcess gate(gatewayFor(loopback(port)));
  ASSERT_TRUE(gate.ready) << gate.output();
  {
    uniqueFd board = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(board);
    ASSERT_TRUE(sendAll(board.get(), framesOf7(500, 510)));
    ASSERT_TRUE(gate.waitForOutput(eventLine(509))) << gate.output();
  }
  gate.process->signal(SIGKILL);
  ASSERT_TRUE(gate.process->wait(5s));

  influxServer db({.httpPort = port});
  ASSERT_TRUE(db.ready()) << db.output();
  ASSERT_TRUE(gate.restart()) << gate.output();
  EXPECT_EQ(valuesOf(pointsWhenThere(db, 10)), range(500, 510));
  EXPECT_EQ(pointsWhenThere(db, 10, "light").size(), 10u);
  // Writes answered in the last moments before the kill may be sent again; the database stores
  // each point once all the same.
  EXPECT_TRUE(gate.waitForOutput("Forward queue recovered ")) << gate.output();
}

// A crash in the middle of an append leaves a torn last record: it is cut off, the rest is sent.
TEST(SystemDurable, TornLastRecordIsDiscardedTheRestDelivered) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  sensorgateOptions options = gatewayFor(db.domain());
  const std::string first =
      "accelerometer,board=7 value=61 1600000000000000001\n"
      "light,board=7 value=1 1600000000000000001";
  const std::string second =
      "accelerometer,board=7 value=62 1600000000000000002\n"
      "light,board=7 value=0 1600000000000000002";
  options.prepare = [&](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("forward-queue"));
    std::string bytes(segmentMagic);
    appendRecord(bytes, first);
    appendRecord(bytes, second);
    std::string torn;
    appendRecord(torn, "accelerometer,board=7 value=63 1600000000000000003");
    bytes += torn.substr(0, torn.size() / 2);
    std::ofstream(dir.file("forward-queue/0000000000000003.journal"), std::ios::binary) << bytes;
  };
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  std::string out = gate.output();
  EXPECT_EQ(countOf(out, "Forward queue discarded "), 1u) << out;
  EXPECT_EQ(countOf(out, "Forward queue recovered 4 points from forward-queue\n"), 1u) << out;
  std::vector<influxPoint> acc = pointsWhenThere(db, 2);
  EXPECT_EQ(valuesOf(acc), (std::multiset<double>{61, 62}));
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[0].time, 1600000000000000001);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(db.points("accelerometer").size(), 2u) << "the torn record never arrives";
}

// The queue keeps no more than its limit: the oldest points go, each drop said in one line, and
// the newest arrive once the database is back.
TEST(SystemDurable, FullQueueDropsTheOldestAndSaysHowMany) {
  // The database (and its database) exists, but is down while the boards send: a database that
  // is up but has no such database refuses the queue for good.
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  db.stop();
  sensorgateOptions options = gatewayFor(db.domain());
  options.env.emplace_back("SENSORGATE_QUEUE_LIMIT", "64K");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  constexpr std::uint32_t count = 1500;  // about 180 KB of records
  ASSERT_TRUE(sendAll(board.get(), framesOf7(10000, 10000 + count)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(10000 + count - 1), 30s)) << gate.output();
  // Drops are told at most once a second, with their count.
  std::this_thread::sleep_for(1500ms);
  std::string out = gate.output();
  EXPECT_LE(countOf(out, "Forward queue full: dropped "), 40u) << out;
  std::size_t dropped = 0;
  for (std::size_t at = out.find("Forward queue full: dropped "); at != std::string::npos;
       at = out.find("Forward queue full: dropped ", at + 1))
    dropped += std::stoul(out.substr(at + 28));
  EXPECT_GT(dropped, 0u) << out;
  EXPECT_EQ(dropped % 2, 0u) << "both points of a reading go together";
  std::this_thread::sleep_for(500ms);  // files given up are deleted off the network threads
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(gate.dir.file("forward-queue")))
    bytes += entry.file_size();
  EXPECT_LE(bytes, 64u << 10);

  ASSERT_TRUE(db.start()) << db.output();
  // A reading that gets through tells the queue's task, which may be in a long pause by now, to
  // try at once.
  ASSERT_TRUE(sendAll(board.get(), framesOf7(90000, 90001)));
  const std::size_t kept = count - dropped / 2;
  std::vector<influxPoint> acc = pointsWhenThere(db, kept + 1, "accelerometer", 30s);
  std::multiset<double> expected = range(10000 + count - kept, 10000 + count);
  expected.insert(90000);
  EXPECT_EQ(valuesOf(acc), expected) << "the newest stay\n" << queueLines(gate.output());
  EXPECT_EQ(pointsWhenThere(db, kept + 1, "light").size(), kept + 1);
}

// A queue on a full disk: the points that cannot be kept are dropped with one line, and nothing
// else changes: frames are decoded, the web interface answers, the kept points arrive.
TEST(SystemDurable, FullDiskDropsPointsAndTheServerGoesOn) {
  tempDir probe;
  childProcess check({onPath("unshare"), "--mount", "sh", "-c",
                      "mount -t tmpfs -o size=64k tmpfs " + probe.path()});
  const std::optional<int> mounted = check.wait(10s);
  if (mounted != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << mounted.value_or(-1)
                 << "): " << check.output();

  // The database (and its database) exists, but is down while the boards send: a database that
  // is up but has no such database refuses the queue for good.
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  db.stop();
  sensorgateOptions options = gatewayFor(db.domain());
  options.prepare = [](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("forward-queue"));
  };
  // The queue directory is a 48 KiB file system of its own, smaller than the queue's limit, and
  // with no free space to leave for others.
  options.launcher = {onPath("unshare"), "--mount", "sh", "-c",
                      "mount -t tmpfs -o size=48k,mode=0700 tmpfs forward-queue && exec \"$0\""};
  options.env.emplace_back("SENSORGATE_QUEUE_RESERVE", "0");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  constexpr std::uint32_t count = 1000;
  ASSERT_TRUE(sendAll(board.get(), framesOf7(20000, 20000 + count)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(20000 + count - 1), 30s)) << gate.output();
  std::this_thread::sleep_for(1500ms);
  std::string out = gate.output();
  std::size_t dropped = 0;
  for (std::size_t at = out.find("Forward queue cannot keep "); at != std::string::npos;
       at = out.find("Forward queue cannot keep ", at + 1)) {
    dropped += std::stoul(out.substr(at + 26));
    const std::string line = out.substr(at, out.find('\n', at) - at);
    ASSERT_TRUE(line.ends_with(": no space left on device")) << line;
  }
  EXPECT_GT(dropped, 0u) << out;
  EXPECT_EQ(countOf(out, "Connection closed"), 0u) << out;

  ASSERT_TRUE(db.start()) << db.output();
  ASSERT_TRUE(sendAll(board.get(), framesOf7(30000, 30001)));
  EXPECT_TRUE(gate.waitForOutput(eventLine(30000))) << gate.output();
  const std::size_t kept = count - dropped / 2;
  EXPECT_EQ(pointsWhenThere(db, kept + 1, "accelerometer", 30s).size(), kept + 1);
}

// A batch from the queue that the database refuses for good is moved aside, not retried.
TEST(SystemDurable, RefusedQueuedBatchIsSetAside) {
  fakeHttpServer database([](const fakeRequest&, std::size_t index) {
    fakeAnswer answer;
    answer.status = index == 0 ? 503 : index == 1 ? 400 : 204;
    return answer;
  });
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(70, 71)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(70))) << gate.output();
  EXPECT_TRUE(gate.waitForOutput("Influx server returned code 503\n")) << gate.output();
  ASSERT_TRUE(
      gate.waitForOutput("Influx server refused 2 queued points with code 400; they are "
                         "in forward-queue/rejected-",
                         10s))
      << gate.output();
  std::vector<fakeRequest> requests = database.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body) << "the queued write is the same write";
  std::vector<std::string> files = queueFiles(gate);
  auto aside = std::find_if(files.begin(), files.end(),
                            [](const std::string& name) { return name.starts_with("rejected-"); });
  ASSERT_NE(aside, files.end());
  EXPECT_EQ(readFile(gate.dir.file("forward-queue/" + *aside)), requests[0].body + "\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(database.requests().size(), 2u) << "a refused batch is not sent again";
}

// SIGTERM while the database holds the writes: the server waits 10 s for them, keeps them
// queued, saves every board's LastSeen and ends with status 0; the next start delivers them.
TEST(SystemDurable, StopWithWritesHeldQueuesThemAndKeepsLastSeen) {
  std::atomic<bool> answering{false};
  fakeHttpServer database(holdUntil(answering));
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd seven = connectTcp("127.0.0.1", 9000);
  uniqueFd nine = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(seven && nine);
  ASSERT_TRUE(sendAll(seven.get(), framesOf7(1, 2)));
  ASSERT_TRUE(sendAll(nine.get(), buildFrame(9, key9, boardPlaintext(2, 0))));
  ASSERT_TRUE(database.waitForRequests(2));
  const std::string config = readFile(gate.dir.file("config.json"));
  EXPECT_EQ(countOf(config, "1970-01-01T00:00:00Z"), 2u) << "LastSeen is not in the file yet";

  const auto signalled = std::chrono::steady_clock::now();
  gate.process->signal(SIGTERM);
  EXPECT_TRUE(
      gate.waitForOutput("Server stopped; 4 points wait in the forward queue for the next "
                         "start\n",
                         20s))
      << gate.output();
  EXPECT_EQ(gate.process->wait(5s), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(countOf(readFile(gate.dir.file("config.json")), "1970-01-01T00:00:00Z"), 0u)
      << readFile(gate.dir.file("config.json"));

  answering = true;
  ASSERT_TRUE(gate.restart()) << gate.output();
  ASSERT_TRUE(database.waitForRequests(3, 10s));
  std::vector<fakeRequest> requests = database.requests();
  std::set<std::string> held{requests[0].body, requests[1].body};
  std::string redelivered = requests[2].body;
  for (const std::string& body : held)
    EXPECT_NE(redelivered.find(body), std::string::npos) << redelivered;
}

// SIGTERM with a database that answers: the writes in flight finish, nothing is queued, the
// listeners are closed at once, and a second signal ends the process without waiting.
TEST(SystemDurable, StopFinishesWritesInFlightAndClosesTheListeners) {
  std::atomic<int> delayMs{300};
  fakeHttpServer database([&](const fakeRequest&, std::size_t) {
    fakeAnswer answer;
    answer.delay = std::chrono::milliseconds(delayMs.load());
    return answer;
  });
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(1, 4)));
  ASSERT_TRUE(database.waitForRequests(1));
  gate.process->signal(SIGTERM);
  EXPECT_TRUE(gate.waitForOutput("Server stopped\n", 10s)) << gate.output();
  EXPECT_EQ(gate.process->wait(5s), 0);
  std::string out = gate.output();
  // Frames already read are handled; their writes finish before the end.
  EXPECT_EQ(countOf(out, "ACC: "), database.requests().size()) << out;
  EXPECT_EQ(countOf(out, "Connection closed"), 0u) << out;

  // Once more, with a database that holds every write: the listeners go at the signal, and a
  // second signal cuts the wait short.
  delayMs = 60000;
  ASSERT_TRUE(gate.restart()) << gate.output();
  uniqueFd again = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(again);
  ASSERT_TRUE(sendAll(again.get(), framesOf7(5, 6)));
  ASSERT_TRUE(database.waitForRequests(database.requests().size() + 1));
  gate.process->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(connectTcp("127.0.0.1", 9000, 1s)) << "the board port no longer accepts";
  EXPECT_FALSE(connectTcp("127.0.0.1", 9080, 1s)) << "the web port no longer accepts";
  gate.process->signal(SIGTERM);
  EXPECT_EQ(gate.process->wait(3s), 128 + SIGTERM);
}

// A write the database answers 503 (busy, try later) is not lost: the frame prints the status,
// its lines wait in the queue, and the drain task delivers the same body once the database
// takes writes again.
TEST(SystemDurable, WriteAnswered503IsQueuedAndDeliveredLater) {
  fakeHttpServer database([](const fakeRequest&, std::size_t index) {
    fakeAnswer answer;
    if (index == 0) answer.status = 503;
    return answer;
  });
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(60, 61)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(60))) << gate.output();
  EXPECT_EQ(countOf(gate.output(), "Influx server returned code 503\n"), 1u) << gate.output();
  ASSERT_TRUE(database.waitForRequests(2, 10s)) << queueLines(gate.output());
  const std::vector<fakeRequest> requests = database.requests();
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(sentValues(requests), (std::multiset<double>{60, 60}));
}

// The queue shares its disk with config.json: it stops short of the free space saves need, so
// that with the database away and the queue full an administrator's change is still saved and
// the server stays healthy.
TEST(SystemDurable, QueueLeavesTheFreeSpaceSavesNeed) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  db.stop();
  sensorgateOptions options = gatewayFor(db.domain());
  options.env.emplace_back("SENSORGATE_QUEUE_RESERVE", "1M");
  options.env.emplace_back("SENSORGATE_BOARD_RATE", "0");
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:9102");
  // The whole working directory is a file system of 3 MiB, config.json and the queue together.
  options.configJson.reset();
  const std::string config = *gatewayFor(db.domain()).configJson;
  options.prepare = [config](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("disk"));
    std::ofstream(dir.file("config.json.seed"), std::ios::binary) << config;
  };
  // One script for sh -c; the server's path, appended by the launcher, is its $0.
  const std::string onSmallDisk =
      "mount -t tmpfs -o size=3m tmpfs disk || exit 77; cp config.json.seed disk/config.json && "
      "ln -s ../server disk/server && cd disk && exec \"$0\"";
  options.launcher = {onPath("unshare"), "--mount", "sh", "-c", onSmallDisk};
  sensorgateProcess gate(options);
  if (!gate.ready && gate.process->wait(5s) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  // About 5 MB of queue records, more than the file system holds.
  constexpr std::uint32_t count = 40000;
  ASSERT_TRUE(sendAll(board.get(), framesOf7(100000, 100000 + count)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(100000 + count - 1), 60s)) << queueLines(gate.output());
  std::this_thread::sleep_for(1500ms);
  const std::string out = gate.output();
  EXPECT_NE(out.find("Forward queue full: dropped "), std::string::npos) << queueLines(out);
  EXPECT_EQ(out.find("Forward queue cannot keep"), std::string::npos) << queueLines(out);

  const std::string login = "username=admin&password=" + std::string(testAdminPassword);
  uniqueFd web = connectTcp("127.0.0.1", 9080);
  ASSERT_TRUE(web);
  ASSERT_TRUE(sendAll(web.get(),
                      "POST /login HTTP/1.0\r\nHost: 127.0.0.1:9080\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(login.size()) + "\r\n\r\n" + login));
  const std::string answer = readUntilClosed(web.get(), 10s);
  const auto at = answer.find("Set-Cookie: session=");
  ASSERT_NE(at, std::string::npos) << answer;
  const std::string cookie = answer.substr(at + 12, answer.find(';', at) - at - 12);
  uniqueFd change = connectTcp("127.0.0.1", 9080);
  ASSERT_TRUE(change);
  const std::string form = "id=55&keysize=128&key=";
  ASSERT_TRUE(sendAll(
      change.get(), "POST /admin/board HTTP/1.0\r\nHost: 127.0.0.1:9080\r\nCookie: " + cookie +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form));
  EXPECT_EQ(readUntilClosed(change.get(), 10s).substr(0, 12), "HTTP/1.0 200") << gate.output();
  EXPECT_EQ(simpleRequest(9102, "GET", "/healthz").status, 200);
}

// A flood of frames under one board's ID while the database is away fills the queue; what a
// board that sends at its usual pace queued meanwhile is kept all the same, and arrives once the
// database is back.
TEST(SystemDurable, FloodUnderOneIdKeepsWhatOtherBoardsQueued) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  db.stop();
  sensorgateOptions options = gatewayFor(db.domain());
  options.env.emplace_back("SENSORGATE_QUEUE_LIMIT", "256K");
  options.env.emplace_back("SENSORGATE_BOARD_RATE", "4000");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();

  // Board 7 has been heard before: the queue knows it as a board that pushes little. (A board
  // first heard in the very second a flood begins cannot be told from it.)
  uniqueFd seven = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(seven);
  ASSERT_TRUE(sendAll(seven.get(), framesOf7(699, 700)));
  std::this_thread::sleep_for(1100ms);
  // Four connections with 3 000 frames of board 9 each (1.4 MB of queue records), 4 000 a
  // second in all, while board 7 sends a reading every 250 ms.
  std::vector<std::thread> flood;
  for (std::uint32_t c = 0; c < 4; ++c)
    flood.emplace_back([c] {
      uniqueFd fd = connectTcp("127.0.0.1", 9000);
      std::string frames;
      for (std::uint32_t i = 0; i < 3000; ++i)
        frames += buildFrame(9, key9, boardPlaintext(c * 100000 + i, 0));
      if (fd) sendAll(fd.get(), frames);
    });
  for (std::uint32_t acc = 700; acc < 720; ++acc) {
    ASSERT_TRUE(sendAll(seven.get(), framesOf7(acc, acc + 1)));
    std::this_thread::sleep_for(250ms);
  }
  for (std::thread& t : flood) t.join();
  ASSERT_TRUE(gate.waitForOutput(eventLine(719), 30s)) << queueLines(gate.output());
  ASSERT_TRUE(gate.process->waitForCount("ACC: ", 12021, 30s)) << queueLines(gate.output());
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(gate.output().find("Forward queue full: dropped "), std::string::npos)
      << queueLines(gate.output());

  ASSERT_TRUE(db.start()) << db.output();
  ASSERT_TRUE(sendAll(seven.get(), framesOf7(720, 721)));
  std::multiset<double> kept;
  for (int i = 0; i < 200; ++i) {
    kept.clear();
    for (const influxPoint& p : db.points("accelerometer"))
      if (p.board == "7") kept.insert(p.value);
    if (kept.size() >= 22) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kept, range(699, 721)) << queueLines(gate.output());
}

// A queue directory that cannot be written is said at start and shown by the health check.
TEST(SystemDurable, UnwritableQueueDirectoryIsSaidAtStart) {
  sensorgateOptions options = gatewayFor(loopback(freeLoopbackPort()));
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:9102");
  options.prepare = [](const tempDir& dir) {
    std::filesystem::create_directory(dir.file("forward-queue"));
  };
  options.launcher = {onPath("unshare"), "--mount", "sh", "-c",
                      "mount -t tmpfs -o ro tmpfs forward-queue || exit 77; exec \"$0\""};
  sensorgateProcess gate(options);
  if (!gate.ready && gate.process->wait(5s) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at")) << gate.output();
  EXPECT_EQ(countOf(gate.output(),
                    "Forward queue unavailable, writes that fail are not kept: "
                    "write in forward-queue: read-only file system\n"),
            1u)
      << gate.output();
  const simpleAnswer health = simpleRequest(9102, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "the forward queue cannot write its files\n");
}

// One board's frames follow each other on one database connection.
// A queue of several batches is sent with many on their way at once; one of them answered 503
// sends it and those after it again, the same lines, once the pause is over: every reading
// arrives, with one stamp each, the oldest first, and then the queue is empty.
TEST(SystemDurable, DrainWithABatchAnswered503SendsItAndTheRestAgain) {
  constexpr std::uint32_t readings = 12000;  // 24 000 lines: five batches
  std::mutex lock;
  bool taking = false;
  std::size_t bigSeen = 0;
  std::vector<std::string> delivered;  // the bodies answered 204, in the order answered
  fakeHttpServer database([&](const fakeRequest& request, std::size_t) {
    std::lock_guard hold(lock);
    fakeAnswer answer;
    const bool big = std::count(request.body.begin(), request.body.end(), '\n') >= 1000;
    if (!taking || (big && ++bigSeen == 2)) {
      answer.status = 503;
      return answer;
    }
    delivered.push_back(request.body);
    return answer;
  });
  sensorgateOptions options = gatewayFor(database.address());
  options.env.emplace_back("SENSORGATE_BOARD_RATE", "0");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(0, readings)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(readings - 1), 60s)) << queueLines(gate.output());
  {
    std::lock_guard hold(lock);
    taking = true;
  }
  // A write that gets through wakes the drain task out of its pause.
  ASSERT_TRUE(sendAll(board.get(), framesOf7(readings, readings + 1)));

  auto linesByValue = [&] {
    std::map<double, std::set<std::string>> lines;
    std::lock_guard hold(lock);
    for (const std::string& body : delivered) {
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = std::min(body.find('\n', at), body.size());
        const std::string line = body.substr(at, end - at);
        if (line.starts_with("accelerometer,")) {
          const std::size_t value = line.find(" value=") + 7;
          lines[std::stod(line.substr(value, line.find(' ', value) - value))].insert(line);
        }
        at = end + 1;
      }
    }
    return lines;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (linesByValue().size() < readings + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  std::map<double, std::set<std::string>> lines = linesByValue();
  ASSERT_EQ(lines.size(), readings + 1) << queueLines(gate.output());
  EXPECT_EQ(lines.begin()->first, 0);
  EXPECT_EQ(lines.rbegin()->first, readings);
  for (const auto& [value, texts] : lines) ASSERT_EQ(texts.size(), 1u) << "one stamp: " << value;
  {
    std::lock_guard hold(lock);
    EXPECT_GE(bigSeen, 6u) << "the batch answered 503 and those after it were sent again";
    const std::string& first = *std::find_if(delivered.begin(), delivered.end(),
                                             [](const std::string& b) { return b.size() > 1000; });
    EXPECT_NE(first.find("accelerometer,board=7 value=0 "), std::string::npos)
        << "the oldest batch goes first";
  }
  // Nothing is left to send: no request comes after the drain task's next look at the queue.
  const std::size_t before = database.requests().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(database.requests().size(), before) << queueLines(gate.output());
}

TEST(SystemDurable, OneBoardsFramesShareOneDatabaseConnection) {
  fakeHttpServer database;
  sensorgateProcess gate(gatewayFor(database.address()));
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), framesOf7(1, 21)));
  ASSERT_TRUE(gate.waitForOutput(eventLine(20))) << gate.output();
  std::vector<fakeRequest> requests = database.requests();
  ASSERT_EQ(requests.size(), 20u);
  EXPECT_EQ(database.connections(), 1u);
  for (const fakeRequest& r : requests) EXPECT_EQ(r.connection, 0u);
}

}  // namespace
