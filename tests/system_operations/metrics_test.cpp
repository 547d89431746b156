#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fakehttp.h"
#include "tests/support/influx.h"
#include "tests/support/sensorgate.h"

namespace {

constexpr std::uint16_t metricsPort = 9102;
const std::string key1 = "0123456789ABCDEF";

// Debian's Python with Debian's parser of the exposition format; a malformed page makes it fail.
constexpr const char* python = "/usr/bin/python3";
// Prints one line per family and one per sample, in the form that scrapeMetrics splits again.
// Labels are sorted so that a series has the same key whatever order the page lists them in.
constexpr const char* parserScript = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("TYPE %s %s" % (family.name, family.type))
    for s in family.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

// Importing the module in a separate process shows whether it is installed; the counter test is
// skipped when it is not.
bool parserAvailable() {
  childProcess probe({python, "-c", "import prometheus_client.parser"});
  return probe.wait(20s) == 0;
}

// One scrape of /metrics as the parser read it: "name{label=value,...}" to value, and
// "TYPE family" to the family's type.
struct scrape {
  bool parsed = false;
  std::string text;
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;

  // A missing series gives -1, which a counter never holds, so it cannot be mistaken for a series
  // that stands at 0.
  double at(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

// On failure parsed stays false. When the parser rejects the page, text holds both the page and
// the parser's complaint, so a failed assertion can show them together.
scrape scrapeMetrics(const tempDir& dir) {
  scrape out;
  simpleAnswer answer = simpleRequest(metricsPort, "GET", "/metrics");
  if (answer.status != 200) return out;
  out.text = answer.body;
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete on disk before the parser starts.
  std::ofstream(dir.file("page.txt"), std::ios::binary) << answer.body;
  std::ofstream(dir.file("parse.py"), std::ios::binary) << parserScript;
  childProcess parser({python, dir.file("parse.py"), dir.file("page.txt")});
  if (parser.wait(30s) != 0) {
    out.text += "\n---- parser\n" + parser.output();
    return out;
  }
  std::istringstream lines(parser.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TYPE ", 0) == 0) {
      std::istringstream words(line.substr(5));
      std::string name, type;
      words >> name >> type;
      out.types[name] = type;
      continue;
    }
    // The value follows the last space, so a space inside a label value does no harm. The line
    // "sensorgate_listening{listener=web} 1.0" becomes that series name with the value 1.
    const auto space = line.rfind(' ');
    out.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  out.parsed = true;
  return out;
}

// A raw HTTP/1.0 request to the web interface: the whole answer, head included.
std::string webRequest(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& cookie = {}) {
  // Any failure to connect or send returns an empty string, which statusOf turns into 0. The
  // request asks for no lasting connection, so the end of the answer is the server closing it.
  uniqueFd fd = connectTcp("127.0.0.1", 9080);
  if (!fd) return {};
  std::string text = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:9080\r\n";
  if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
  text += "Content-Type: application/x-www-form-urlencoded\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!sendAll(fd.get(), text)) return {};
  return readUntilClosed(fd.get(), 20s);
}

// The session cookie ("session=...") of a successful login.
std::string logIn() {
  std::string answer =
      webRequest("POST", "/login", std::string("username=admin&password=") + testAdminPassword);
  const auto at = answer.find("Set-Cookie: session=");
  if (at == std::string::npos) return {};
  // Skips the 12 characters of "Set-Cookie: ", so the result starts at "session=" and can go
  // straight into a Cookie header. It ends before the first ";" or carriage return, which leaves
  // out the cookie's attributes.
  const auto start = at + 12;
  return answer.substr(start, answer.find_first_of(";\r", start) - start);
}

int statusOf(const std::string& answer) {
  // In "HTTP/1.0 200 OK" the code is the 3 characters from offset 9, hence the minimum of 12.
  // Anything shorter or without the prefix gives 0, which matches no expected status.
  return answer.size() >= 12 && answer.rfind("HTTP/", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// influx is JSON text that goes into the configuration, so a caller has to pass a whole object or
// null.
sensorgateOptions withMetrics(std::string influx = "null") {
  sensorgateOptions options;
  // Board 2's key has a length no cipher takes, so its frames fail to decrypt.
  options.configJson =
      fixtureConfig({{1, key1}, {2, "short key!"}}, {{"admin", testAdminPassword}}, influx);
  // Proxy variables are set to empty as well, so that a proxy in the tester's environment does not
  // come between the server and the fake database.
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

// The influx member of config.json for the fake database.
std::string influxAt(const fakeHttpServer& db) {
  return "{\"domain\":\"" + db.address() +
         "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}";
}

// Sends bytes on a connection of their own and waits until the server has closed it.
void sendAndClose(const std::string& bytes) {
  // ASSERT_TRUE leaves only this helper, not the calling test. The client does not hang up first:
  // the wait passes only if the server ends the connection itself after a bad frame.
  uniqueFd fd = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(sendAll(fd.get(), bytes));
  EXPECT_TRUE(peerClosed(fd.get(), 10s));
}

TEST(SystemMetrics, CountersFollowFramesWritesLoginsAndChanges) {
  if (!parserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  // The database takes the first write and refuses the second.
  fakeHttpServer db([](const fakeRequest&, std::size_t index) {
    fakeAnswer answer;
    answer.status = index == 0 ? 204 : 500;
    return answer;
  });
  sensorgateProcess gate(withMetrics(influxAt(db)));
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at 127.0.0.1:9102\n")) << gate.output();

  const scrape before = scrapeMetrics(gate.dir);
  ASSERT_TRUE(before.parsed) << before.text;
  EXPECT_EQ(before.at("sensorgate_frames_decoded_total{}"), 0);
  EXPECT_EQ(before.at("sensorgate_listening{listener=board}"), 1);
  EXPECT_EQ(before.at("sensorgate_listening{listener=web}"), 1);
  EXPECT_EQ(before.types.at("sensorgate_database_write_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("sensorgate_board_connections_open"), "gauge");

  {
    uniqueFd board = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(board);
    ASSERT_TRUE(sendAll(board.get(), buildFrame(1, key1, boardPlaintext(10, 1))));
    ASSERT_TRUE(gate.waitForOutput("ACC: 10, LIGHT: true\n")) << gate.output();
    ASSERT_TRUE(sendAll(board.get(), buildFrame(1, key1, boardPlaintext(11, 0))));
    ASSERT_TRUE(gate.waitForOutput("ACC: 11, LIGHT: false\n")) << gate.output();
    const scrape during = scrapeMetrics(gate.dir);
    EXPECT_EQ(during.at("sensorgate_board_connections_open{}"), 1) << during.text;
  }
  sendAndClose(frameHeader(77, 32) + std::string(32, 'x'));  // unregistered
  sendAndClose(frameHeader(1, 40) + std::string(40, 'x'));   // not whole blocks
  sendAndClose(frameHeader(2, 32) + std::string(32, 'x'));   // no cipher for the key
  {
    // The board leaves in the middle of a frame.
    uniqueFd fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), frameHeader(1, 32) + std::string(10, 'x')));
    ASSERT_TRUE(gate.process->waitForCount("Connection from ID 1 message length 32", 3))
        << gate.output();
  }
  ASSERT_TRUE(gate.process->waitForCount("Connection closed", 5)) << gate.output();

  EXPECT_EQ(statusOf(webRequest("POST", "/login", "username=admin&password=wrong")), 200);
  const std::string cookie = logIn();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(statusOf(webRequest("POST", "/admin/board", "id=9&keysize=128", cookie)), 200);
  EXPECT_EQ(statusOf(webRequest("GET", "/nowhere", "")), 404);

  const scrape after = scrapeMetrics(gate.dir);
  ASSERT_TRUE(after.parsed) << after.text;
  struct {
    const char* series;
    double moved;
  } expected[] = {
      {"sensorgate_board_connections_total{}", 5},
      {"sensorgate_board_connections_open{}", 0},
      {"sensorgate_frames_decoded_total{}", 2},
      {"sensorgate_frames_refused_total{reason=unregistered}", 1},
      {"sensorgate_frames_refused_total{reason=bad_length}", 1},
      {"sensorgate_frames_refused_total{reason=decryption}", 1},
      {"sensorgate_frames_refused_total{reason=short_read}", 1},
      {"sensorgate_database_writes_total{outcome=ok}", 1},
      {"sensorgate_database_writes_total{outcome=refused}", 1},
      {"sensorgate_database_writes_total{outcome=failed}", 0},
      {"sensorgate_database_write_duration_seconds_count{}", 2},
      // The second write's 500 keeps its points queued for another try: neither taken nor lost.
      {"sensorgate_database_points_written_total{}", 2},
      {"sensorgate_database_batches_refused_total{}", 0},
      {"sensorgate_points_dropped_total{reason=refused}", 0},
      {"sensorgate_points_dropped_total{reason=unqueued}", 0},
      {"sensorgate_boards_online{}", 1},
      {"sensorgate_database_write_duration_seconds_bucket{le=+Inf}", 2},
      {"sensorgate_logins_total{outcome=succeeded}", 1},
      {"sensorgate_logins_total{outcome=failed}", 1},
      {"sensorgate_config_saves_total{outcome=ok}", 1},
      {"sensorgate_config_saves_total{outcome=failed}", 0},
      // The failed login shows the page again (200), the login redirects (307), the change
      // answers 200, the unknown path 404.
      {"sensorgate_web_requests_total{class=2xx}", 2},
      {"sensorgate_web_requests_total{class=3xx}", 1},
      {"sensorgate_web_requests_total{class=4xx}", 1},
      {"sensorgate_web_requests_total{class=5xx}", 0},
  };
  for (const auto& e : expected)
    EXPECT_EQ(after.at(e.series) - before.at(e.series), e.moved) << e.series << "\n" << after.text;
  EXPECT_GT(after.at("sensorgate_database_write_duration_seconds_sum{}"), 0);
  EXPECT_GT(after.at("process_start_time_seconds{}"), 1.6e9);
  EXPECT_GT(after.at("process_open_fds{}"), 0);
  EXPECT_EQ(after.at("sensorgate_build_info{version=" + std::string(SENSORGATE_VERSION) + "}"), 1);
}

// Readings the database holds are neither queued nor written yet: the gauges of writes in flight
// show them, and once answered they count as written.
TEST(SystemMetrics, WritesInFlightShowReadingsTheDatabaseHolds) {
  if (!parserAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  fakeHttpServer db([](const fakeRequest&, std::size_t) {
    fakeAnswer answer;
    answer.delay = 2s;
    return answer;
  });
  sensorgateProcess gate(withMetrics(influxAt(db)));
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at 127.0.0.1:9102\n")) << gate.output();
  uniqueFd first = connectTcp("127.0.0.1", 9000), second = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(sendAll(first.get(), buildFrame(1, key1, boardPlaintext(1, 1))));
  ASSERT_TRUE(sendAll(second.get(), buildFrame(1, key1, boardPlaintext(2, 0))));
  ASSERT_TRUE(gate.process->waitForCount("Payload: ", 2)) << gate.output();
  ASSERT_TRUE(db.waitForRequests(1));
  std::this_thread::sleep_for(300ms);  // both frames' lines are on their way by now

  const scrape held = scrapeMetrics(gate.dir);
  ASSERT_TRUE(held.parsed) << held.text;
  EXPECT_EQ(held.at("sensorgate_database_points_in_flight{}"), 4) << held.text;
  EXPECT_GE(held.at("sensorgate_database_writes_in_flight{}"), 1) << held.text;
  EXPECT_EQ(held.at("sensorgate_forward_queue_points{}"), 0) << held.text;
  EXPECT_EQ(held.at("sensorgate_database_points_written_total{}"), 0) << held.text;
  EXPECT_EQ(held.types.at("sensorgate_database_points_in_flight"), "gauge");
  EXPECT_EQ(held.types.at("sensorgate_database_points_written"), "counter");
  EXPECT_EQ(held.types.at("sensorgate_points_dropped"), "counter");

  // Frames go on after a second without their answer; the points count once the database
  // answers.
  scrape answered;
  for (int i = 0; i < 100 && answered.at("sensorgate_database_points_written_total{}") != 4; ++i) {
    std::this_thread::sleep_for(100ms);
    answered = scrapeMetrics(gate.dir);
  }
  EXPECT_EQ(answered.at("sensorgate_database_points_in_flight{}"), 0) << answered.text;
  EXPECT_EQ(answered.at("sensorgate_database_writes_in_flight{}"), 0) << answered.text;
  EXPECT_EQ(answered.at("sensorgate_database_points_written_total{}"), 4) << answered.text;
}

// Health says how saving goes now: a save that failed is tried again by itself, and once the
// disk takes it health is back, with no further change needed.
TEST(SystemMetrics, HealthFollowsTheListenersAndSavingNow) {
  sensorgateProcess gate(withMetrics());
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at")) << gate.output();
  simpleAnswer health = simpleRequest(metricsPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  const std::string cookie = logIn();
  ASSERT_FALSE(cookie.empty());
  // A directory where config.json was: the new file cannot be renamed over it, whoever we are.
  std::filesystem::remove(gate.dir.file("config.json"));
  std::filesystem::create_directories(gate.dir.file("config.json/in-the-way"));
  EXPECT_EQ(statusOf(webRequest("POST", "/admin/board", "id=9&keysize=128", cookie)), 500);
  health = simpleRequest(metricsPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "the last save of config.json failed\n");
  EXPECT_EQ(simpleRequest(metricsPort, "HEAD", "/healthz").status, 503);

  std::filesystem::remove_all(gate.dir.file("config.json"));
  EXPECT_TRUE(gate.waitForOutput("config.json saved again\n", 10s)) << gate.output();
  health = simpleRequest(metricsPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  std::ifstream saved(gate.dir.file("config.json"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(saved)), {});
  // The change that could not be saved was refused (500) and undone: it stays out.
  EXPECT_NE(text.find("\"1\":{\"ID\":1"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"9\":"), std::string::npos) << text;
  EXPECT_EQ(countOf(gate.output(), "Failed to write config"), 1u) << gate.output();
}

// A config.json with a record the start cannot read: the server says so, health says so, and
// nothing the server saves of itself (the stop's LastSeen save) writes over the records it left
// out; an administrator's change does, keeping the file as it was beside it.
TEST(SystemMetrics, ConfigReadInPartIsNeverWrittenOverByTheServer) {
  sensorgateOptions options = withMetrics();
  // Board 3's key is not base64: boards 3, 4 and 5 are left out, and the secret after them.
  std::string text = fixtureConfig({{1, key1}, {2, key1}, {3, key1}, {4, key1}, {5, key1}},
                                   {{"admin", testAdminPassword}});
  const std::string good = "\"3\":{\"ID\":3,\"KEY\":\"";
  const auto at = text.find(good);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + good.size(), "!!");
  options.configJson = text;
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at")) << gate.output();
  EXPECT_NE(gate.output().find("config.json was not read whole: 4 records left out"),
            std::string::npos)
      << gate.output();
  simpleAnswer health = simpleRequest(metricsPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "config.json was not read whole at start: 4 records left out\n");

  auto fileText = [&gate](const char* name) {
    std::ifstream in(gate.dir.file(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // A LastSeen for the stop to save; the unregistered ID after it ends the connection.
  sendAndClose(frameHeader(1, 48) + std::string(48, '\0') + frameHeader(99, 0));
  gate.process->signal(SIGTERM);
  EXPECT_EQ(gate.process->wait(15s), 0) << gate.output();
  EXPECT_EQ(fileText("config.json"), text);
  EXPECT_NE(gate.output().find("config.json is left as it is"), std::string::npos) << gate.output();

  ASSERT_TRUE(gate.restart()) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at")) << gate.output();
  const std::string cookie = logIn();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(statusOf(webRequest("POST", "/admin/board", "id=9&keysize=128", cookie)), 200);
  EXPECT_EQ(fileText("config.json.bak"), text);
  const std::string saved = fileText("config.json");
  EXPECT_NE(saved.find("\"9\":{\"ID\":9"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"3\":"), std::string::npos) << saved;
  health = simpleRequest(metricsPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

TEST(SystemMetrics, ListenerKeepsToItsTwoPagesAndBoundsTheHead) {
  sensorgateProcess gate(withMetrics());
  ASSERT_TRUE(gate.ready) << gate.output();
  ASSERT_TRUE(gate.waitForOutput("Metrics ready at")) << gate.output();
  // The administration routes are not here, logged in or not.
  EXPECT_EQ(simpleRequest(metricsPort, "GET", "/admin/config").status, 404);
  // The method is refused with 405 before the path matters, whereas the GET above gets 404 for an
  // unknown path.
  EXPECT_EQ(simpleRequest(metricsPort, "POST", "/login", "username=admin&password=x").status, 405);
  uniqueFd fd = connectTcp("127.0.0.1", metricsPort);
  ASSERT_TRUE(fd);
  // The head has no blank line at its end, so a server that waited for the whole of it would never
  // answer. The 431 has to come from the size limit, which the 10000 bytes exceed.
  ASSERT_TRUE(sendAll(fd.get(), "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a')));
  const std::string answer = readUntilClosed(fd.get(), 10s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer;
}

// The listening TCP ports of this network namespace.
std::set<unsigned> listeningPorts() {
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket. The local address is hexadecimal with the port after the
      // last colon, so a port field of 2328 is 9000. A port open for both address families ends up
      // once in the set.
      if (state == "0A") ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

TEST(SystemMetrics, WithoutTheVariableOnlyTheTwoPortsListen) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  // The sets must be equal, so any other listener in the same network namespace makes this fail.
  EXPECT_EQ(listeningPorts(), (std::set<unsigned>{9000, 9080}));
  EXPECT_EQ(countOf(gate.output(), "Metrics"), 0u) << gate.output();
}

TEST(SystemMetrics, ListenerThatCannotOpenIsReportedAndTheServerGoesOn) {
  sensorgateOptions options = withMetrics();
  // withMetrics has already added a valid address under this name; the test relies on the later
  // entry being the one that counts.
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:notaport");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  EXPECT_TRUE(
      gate.waitForOutput("Failed to open the metrics listener; going on without it\n"
                         "listen tcp 127.0.0.1:notaport: missing port in address\n"))
      << gate.output();
  // The web interface must still answer after the metrics listener has failed.
  EXPECT_EQ(simpleRequest(9080, "GET", "/login").status, 200);
}

}  // namespace
