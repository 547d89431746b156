#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/utils/timefmt.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string boardKey("0123456789abcdef", 16);
const std::string wideKey(32, 'w');    // board 8: AES-256
const std::string brokenKey(20, 'b');  // board 9: no AES key size
// A fixed IV of one AES block, used where a test needs a payload with known leading bytes.
const std::string iv("fedcba9876543210", 16);

sensorgateOptions linkOptions() {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{7, boardKey}, {8, wideKey}, {9, brokenKey}});
  return options;
}

// What the server printed from the first line of the connection at peer onwards.
std::string outputOf(const sensorgateProcess& server, const std::string& peer) {
  std::string out = server.output();
  // The newline in the search text keeps port 4000 from matching port 40001. While the line has
  // not been printed yet the result is empty, which lets callers poll by comparing lengths.
  auto pos = out.find("Connection from " + peer + "\n");
  return pos == std::string::npos ? std::string() : out.substr(pos);
}

// A file that cannot be opened gives an empty string, not an error, so callers must check the
// content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string examplePlaintext() {
  // The explicit length of 5 is needed because the literal contains zero bytes. The first four
  // bytes are the little-endian reading, 0x01 + 0x02 * 256 = 513, and the fifth is the light,
  // where 3 counts as true. With 27 zero bytes the text is 32 bytes long, exactly two AES blocks.
  return std::string("\x01\x02\x00\x00\x03", 5) + std::string(27, '\0');
}

TEST(deviceLink, firstStartCreatesTheConfigFile) {
  // Starts without options, so there is no configuration file in the server's directory yet.
  sensorgateProcess server;
  ASSERT_TRUE(server.ready) << server.output();
  std::string out = server.output();
  auto created = out.find("No config file. Creating a new one.\n");
  ASSERT_NE(created, std::string::npos) << out;
  EXPECT_LT(created, out.find("Service socket ready at :9000\n"));

  struct stat st {};
  ASSERT_EQ(stat(server.dir.file("config.json").c_str(), &st), 0);
  // The file holds keys and a secret, so nobody but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(server.dir.file("config.json"));
  std::vector<std::size_t> positions;
  for (const char* member : {"\"admins\"", "\"boards\"", "\"secret\"", "\"influx\""}) {
    positions.push_back(text.find(member));
    ASSERT_NE(positions.back(), std::string::npos) << member << " missing in " << text;
  }
  // The members must appear in the order of the list above. Each was checked for presence first,
  // since a missing last member would have the largest position and still look sorted.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
}

TEST(deviceLink, registeredBoardFramePrintsEveryStep) {
  sensorgateProcess server(linkOptions());
  ASSERT_TRUE(server.ready) << server.output();

  auto fd = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(fd);
  const std::string peer = localAddressText(fd.get());
  const std::string frame = buildFrame(7, boardKey, examplePlaintext(), iv);
  // 4 bytes of header, then 16 of IV and 32 of ciphertext: the 48 that the server reports as the
  // message length.
  ASSERT_EQ(frame.size(), 4u + 48u);
  ASSERT_TRUE(sendAll(fd.get(), frame));
  ASSERT_TRUE(server.waitForOutput("ACC: 513, LIGHT: true\n")) << server.output();
  fd.reset();
  // EOF is the last line printed for a connection closed between frames, so the output is complete
  // when it is compared as a whole below.
  ASSERT_TRUE(server.waitForOutput("EOF\n")) << server.output();

  const std::string plainHex = toHex(examplePlaintext());
  ASSERT_EQ(plainHex.size(), 64u);
  // The header is printed as hex in wire order: ID 7 is 07 00 and length 48 is 30 00. The
  // decrypted message is expected twice in a row.
  EXPECT_EQ(outputOf(server, peer), "Connection from " + peer + "\n" +
                                        "Connection from ID 7 message length 48\n 07003000\n"
                                        "Payload: " +
                                        toHex(frame.substr(4)) + "\n" + "Message: " + plainHex +
                                        "\n" + "Message: " + plainHex +
                                        "\nACC: 513, LIGHT: true\n" + "Connection closed " + peer +
                                        "\n" + "Connection failed with " + peer + "\nEOF\n");
}

TEST(deviceLink, framesOnOneConnectionFromTheBoardClient) {
  sensorgateProcess server(linkOptions());
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_STRNE(SENSORGATE_BOARD_BINARY, "");

  // The client counts up from 100 in steps of 1, so its three frames carry 100, 101 and 102.
  childProcess board({SENSORGATE_BOARD_BINARY, "--id", "8", "--key", toHex(wideKey), "--acc", "100",
                      "--acc-step", "1", "--light", "1", "--count", "3"});
  EXPECT_EQ(board.wait(10s), 0) << board.output();
  EXPECT_NE(board.output().find("sent 3 frames"), std::string::npos) << board.output();
  ASSERT_TRUE(server.waitForOutput("Connection failed with")) << server.output();

  std::string out = server.output();
  auto first = out.find("ACC: 100, LIGHT: true\n");
  auto second = out.find("ACC: 101, LIGHT: true\n");
  auto third = out.find("ACC: 102, LIGHT: true\n");
  // Checking the third position is enough: if the first or second line were missing, its position
  // would be npos and one of the two comparisons below would fail.
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Length 32 is the IV plus a single 16-byte block, printed as 20 00 after the ID 08 00. Three
  // such lines with one accepted connection show that the client reuses its connection.
  EXPECT_EQ(countOf(out, "Connection from ID 8 message length 32\n 08002000\n"), 3u);
  EXPECT_EQ(countOf(out, "Connection from 127.0.0.1:"), 1u);
}

TEST(deviceLink, boardClientReportsARefusedConnection) {
  ASSERT_STRNE(SENSORGATE_BOARD_BINARY, "");
  // Nothing listens in this namespace.
  childProcess board({SENSORGATE_BOARD_BINARY, "--id", "1", "--key", toHex(boardKey)});
  EXPECT_EQ(board.wait(10s), 1);
  EXPECT_NE(board.output().find("sensorgate-board: cannot connect to 127.0.0.1:9000: Connection "
                                "refused"),
            std::string::npos)
      << board.output();
}

// With --reconnect the board waits for a server that is not up yet, and moves on to the next
// connection when a stopping server shuts its side, losing no frame on the way.
TEST(deviceLink, boardClientReconnectsThroughAStartAndAStop) {
  childProcess board({SENSORGATE_BOARD_BINARY, "--id", "7", "--key", toHex(boardKey), "--acc",
                      "100", "--acc-step", "1", "--count", "4", "--interval-ms", "300",
                      "--reconnect"});
  // Refused until the server listens.
  std::this_thread::sleep_for(300ms);
  sensorgateProcess server(linkOptions());
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_TRUE(server.waitForOutput("ACC: 101, LIGHT: false\n")) << server.output();
  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->wait(10s), 0) << server.output();
  std::string out = server.output();
  ASSERT_TRUE(server.restart()) << server.output();
  EXPECT_EQ(board.wait(15s), 0) << board.output();
  EXPECT_NE(board.output().find("sent 4 frames on 1 connections"), std::string::npos)
      << board.output();
  // At least the one of the stop; a try that reaches the stopping server as it closes counts too.
  const auto reconnections = board.output().find(" s, ");
  ASSERT_NE(reconnections, std::string::npos) << board.output();
  EXPECT_GE(std::atoi(board.output().c_str() + reconnections + 4), 1) << board.output();
  ASSERT_TRUE(server.waitForOutput("ACC: 103, LIGHT: false\n")) << server.output();

  out += server.output();
  for (const char* entry : {"ACC: 100, LIGHT: false\n", "ACC: 101, LIGHT: false\n",
                            "ACC: 102, LIGHT: false\n", "ACC: 103, LIGHT: false\n"})
    EXPECT_EQ(countOf(out, entry), 1u) << entry << out;
}

// Each case is one connection: what the board sends, whether it then closes its side, and the
// server's output for that connection after "Connection from %s\n". %P stands for the peer.
struct connectionCase {
  const char* name;
  std::string sent;
  // When false, the test keeps its side open and requires the server to end the connection.
  bool boardCloses;
  std::string expected;
};

std::string withPeer(std::string text, const std::string& peer) {
  // The search resumes at the start of the inserted address, which ends because an address never
  // contains %P.
  for (auto pos = text.find("%P"); pos != std::string::npos; pos = text.find("%P", pos))
    text.replace(pos, 2, peer);
  return text;
}

TEST(deviceLink, connectionEndings) {
  const std::string frame = buildFrame(7, boardKey, examplePlaintext(), iv);
  const std::string frameLines =
      "Connection from ID 7 message length 48\n 07003000\nPayload: " + toHex(frame.substr(4)) +
      "\nMessage: " + toHex(examplePlaintext()) + "\nMessage: " + toHex(examplePlaintext()) +
      "\nACC: 513, LIGHT: true\n";
  // Less the 16-byte IV this leaves 17 bytes of ciphertext, one more than a block.
  const std::string odd(33, 'x');
  const std::string noKeyPayload(32, 'y');
  // The cases pin down where a connection can end. Closing exactly between header and payload, or
  // between frames, gives EOF, while closing after part of either gives unexpected EOF. Payload
  // lengths step through 0 (no IV), 16 (IV but no ciphertext) and 33 (a broken block). The last
  // case sends 4 bytes to the board with the 20-byte key: the key error is expected, not the one
  // about a short payload, so the key is checked first.
  const connectionCase cases[] = {
      {"unregistered ID", frameHeader(300, 32) + std::string(32, 'z'), false,
       "Connection with ID 300 is not registerd\nConnection closed %P\n"},
      {"header, then close", frameHeader(7, 48), true,
       "Connection from ID 7 message length 48\n 07003000\nConnection closed %P\n"
       "Connection failed %P device #7\nEOF\n"},
      {"close between frames", frame, true,
       frameLines + "Connection closed %P\nConnection failed with %P\nEOF\n"},
      {"close inside a header", std::string("\x07\x00", 2), true,
       "Connection closed %P\nConnection failed with %P\nunexpected EOF\n"},
      {"close inside a payload", frameHeader(7, 48) + std::string(10, 'q'), true,
       "Connection from ID 7 message length 48\n 07003000\nConnection closed %P\n"
       "Connection failed %P device #7\nunexpected EOF\n"},
      {"empty payload", frameHeader(7, 0), false,
       "Connection from ID 7 message length 0\n 07000000\nPayload: \nConnection closed %P\n"
       "payload of 0 bytes is too short for the 16-byte IV\n"},
      {"IV only: empty plaintext", frameHeader(7, 16) + iv, false,
       "Connection from ID 7 message length 16\n 07001000\nPayload: " + toHex(iv) +
           "\nMessage: \nConnection closed %P\nplaintext is empty: no message to decode\n"},
      {"ciphertext not whole blocks", frameHeader(7, 33) + odd, false,
       "Connection from ID 7 message length 33\n 07002100\nPayload: " + toHex(odd) +
           "\nConnection closed %P\nciphertext of 17 bytes is not a whole number of blocks\n"},
      {"key of 20 bytes", frameHeader(9, 32) + noKeyPayload, false,
       "Connection from ID 9 message length 32\n 09002000\nPayload: " + toHex(noKeyPayload) +
           "\nConnection closed %P\nDecryption failed %P device #9\n"
           "invalid AES key length: 20 bytes\n"},
      {"key of 20 bytes, short payload", frameHeader(9, 4) + "abcd", false,
       "Connection from ID 9 message length 4\n 09000400\nPayload: 61626364\n"
       "Connection closed %P\nDecryption failed %P device #9\ninvalid AES key length: 20 bytes\n"},
  };

  // One server takes all cases in turn, so a failure that harmed more than its own connection
  // would show up in a later case.
  sensorgateProcess server(linkOptions());
  ASSERT_TRUE(server.ready) << server.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    // Must come before the reset below, after which the socket no longer has an address.
    const std::string peer = localAddressText(fd.get());
    ASSERT_TRUE(sendAll(fd.get(), c.sent));
    if (c.boardCloses)
      fd.reset();
    else
      EXPECT_TRUE(peerClosed(fd.get())) << "the server ends the connection";
    const std::string expected = "Connection from " + peer + "\n" + withPeer(c.expected, peer);
    // The socket may close before the last lines arrive, so this waits up to 200 * 10 ms, two
    // seconds, for enough text. The comparison afterwards is exact and also catches surplus
    // output.
    for (int i = 0; i < 200 && outputOf(server, peer).size() < expected.size(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outputOf(server, peer), expected);
  }
  // A last connection shows that nothing more was printed for the one before, and that every
  // failure above ended only its own connection.
  auto fd = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(sendAll(fd.get(), frame));
  // The count is 2 because the case "close between frames" already printed this line once.
  EXPECT_TRUE(server.process->waitForCount("ACC: 513, LIGHT: true\n", 2));
}

std::string lastSeenOf(const tempDir& dir, std::uint16_t id) {
  // Fetches the configuration anew on each call and needs a login in the same dir before it. An
  // answer that is not JSON makes parse throw, which fails the test; an unknown ID gives an empty
  // string.
  auto view = boost::json::parse(webGet(dir, "/admin/config"));
  for (const auto& board : view.at("boards").as_array())
    if (board.at("ID").to_number<int>() == id) return std::string(board.at("LastSeen").as_string());
  return {};
}

TEST(deviceLink, lastSeenAndEventLogAsTheWebShowsThem) {
  sensorgateOptions options = linkOptions();
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  tempDir client;
  webGet(client, "/login", {"username=admin", std::string("password=") + testAdminPassword});
  // A board that has not connected since the start shows the zero of Unix time.
  ASSERT_EQ(lastSeenOf(client, 7), "1970-01-01T00:00:00Z") << server.output();

  // A header alone is enough to mark the board as seen.
  {
    // The block ends by closing the socket with the promised 48 bytes unsent, so no reading is
    // ever decoded from this connection.
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), frameHeader(7, 48)));
  }
  ASSERT_TRUE(server.waitForOutput("device #7\nEOF\n")) << server.output();
  auto seen = parseRFC3339(lastSeenOf(client, 7));
  ASSERT_TRUE(seen);
  // The bound only has to lie far above zero to tell a real clock time from the initial stamp.
  EXPECT_GT(seen->Seconds, 1700000000);

  auto fd = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(fd);
  for (std::uint32_t acc : {1u, 2u, 3u})
    ASSERT_TRUE(sendAll(fd.get(), buildFrame(7, boardKey, boardPlaintext(acc, acc == 2), iv)));
  ASSERT_TRUE(server.waitForOutput("ACC: 3, LIGHT: false\n")) << server.output();

  // The log lists the newest entry first. Its four entries are the three readings and the server's
  // start, so the header-only connection left none. The connection stays open and idle from here
  // on, so LastSeen does not move before it is compared with the newest stamp.
  auto logs = boost::json::parse(webGet(client, "/admin/logs")).as_array();
  ASSERT_EQ(logs.size(), 4u) << logs;
  const char* expected[] = {"ACC: 3, LIGHT: false", "ACC: 2, LIGHT: true", "ACC: 1, LIGHT: false",
                            "Server started..."};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].at("log").as_string(), expected[i]);
    // The start entry belongs to no board and carries ID 0.
    EXPECT_EQ(logs[i].at("id").to_number<int>(), i < 3 ? 7 : 0);
  }
  // An entry's stamp is the board's LastSeen when the entry was added.
  EXPECT_EQ(logs[0].at("stamp").as_string(), lastSeenOf(client, 7));
}

TEST(deviceLink, ipv6PeerIsPrintedInBrackets) {
  sensorgateProcess server(linkOptions());
  ASSERT_TRUE(server.ready) << server.output();
  auto fd = connectTcp("::1", 9000);
  if (!fd) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string peer = localAddressText(fd.get());
  ASSERT_EQ(peer.rfind("[::1]:", 0), 0u) << peer;
  // An unregistered ID makes the server end the connection by itself, so the output is complete
  // without the test closing its side.
  ASSERT_TRUE(sendAll(fd.get(), frameHeader(300, 0)));
  EXPECT_TRUE(server.waitForOutput("Connection closed " + peer + "\n")) << server.output();
  EXPECT_EQ(outputOf(server, peer), "Connection from " + peer +
                                        "\nConnection with ID 300 is not registerd\n"
                                        "Connection closed " +
                                        peer + "\n");
}

TEST(deviceLink, acceptFailureForLackOfDescriptorsIsRetried) {
#if defined(SENSORGATE_ADDRESS_SANITIZER)
  // The sanitizers' dynamic type checks probe memory through a pipe; without a spare descriptor
  // the probe fails and they take every object for a broken one and end the process.
  GTEST_SKIP() << "not meaningful in a sanitizer build: its checks need spare descriptors";
#endif
  // The shares of the open-files limit keep this from happening; with only 16 the process's own
  // eight descriptors leave less than the shares, and web connections can take the last ones.
  sensorgateOptions options = linkOptions();
  options.openFilesLimit = 16;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();

  // One whole connection first: besides showing the server serves, it lets the sanitizer build
  // check its types once while descriptors are still free (the check itself needs one).
  {
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), buildFrame(7, boardKey, examplePlaintext(), iv)));
    ASSERT_TRUE(server.waitForOutput("ACC: 513, LIGHT: true\n")) << server.output();
  }
  ASSERT_TRUE(server.waitForOutput("EOF\n")) << server.output();

  // The kernel completes these handshakes on its own; the server runs out of descriptors
  // accepting them.
  std::vector<uniqueFd> flood;
  for (int i = 0; i < 4; ++i) flood.push_back(connectTcp("127.0.0.1", 9080));
  for (int i = 0; i < 20; ++i) {
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd) << "connection " << i;
    flood.push_back(std::move(fd));
  }
  ASSERT_TRUE(server.waitForOutput("Failed accept connection\n")) << server.output();
  std::string out = server.output();
  auto report = out.find("Failed accept connection\n");
  EXPECT_NE(out.find("too many open files", report), std::string::npos) << out;

  flood.clear();
  auto fd = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(sendAll(fd.get(), buildFrame(7, boardKey, examplePlaintext(), iv)));
  EXPECT_TRUE(server.process->waitForCount("ACC: 513, LIGHT: true\n", 2, 15s)) << server.output();
  EXPECT_FALSE(server.process->wait(0ms)) << "the server keeps running";
}

TEST(deviceLink, takenPortEndsTheProcess) {
  uniqueFd holder(socket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_TRUE(holder);
  int no = 0, yes = 1;
  // Turned off before bind, so that the one IPv6 socket also occupies the port for IPv4.
  setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  // Earlier connections in this namespace may linger in TIME_WAIT.
  setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(9000);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux, SO_REUSEADDR on both sockets can let a second bind succeed while
  // neither is listening, but not against a listening socket.
  ASSERT_EQ(listen(holder.get(), 1), 0);

  sensorgateOptions options = linkOptions();
  // The port never becomes ready in this test, so the constructor must not wait for it.
  options.waitForDeviceLink = false;
  sensorgateProcess server(options);
  EXPECT_EQ(server.process->wait(15s), 1) << server.output();
  std::string out = server.output();
  auto report = out.find("Failed accept connection\n");
  ASSERT_NE(report, std::string::npos) << out;
  EXPECT_NE(out.find("address already in use", report), std::string::npos) << out;
  EXPECT_EQ(out.find("Service socket ready"), std::string::npos) << out;
}

TEST(deviceLink, unreadableConfigEndsTheProcessBeforeAnyPortOpens) {
  // As root, permission bits do not stop a read; a symbolic link to itself cannot be opened.
  sensorgateOptions options;
  // The entry has to exist: with no file at all the server would create one and carry on, as the
  // first test shows.
  options.prepare = [](const tempDir& dir) {
    std::filesystem::create_symlink("config.json", dir.file("config.json"));
  };
  options.waitForDeviceLink = false;
  sensorgateProcess server(options);
  EXPECT_EQ(server.process->wait(15s), 1) << server.output();
  std::string out = server.output();
  EXPECT_NE(out.find("Unable to open config file\n"), std::string::npos) << out;
  // The process has already exited, so closed ports alone would prove little; the absence of both
  // ready lines shows that neither port was opened before the failure.
  EXPECT_EQ(out.find("Service socket ready"), std::string::npos) << out;
  EXPECT_EQ(out.find("http server started"), std::string::npos) << out;
  EXPECT_FALSE(connectTcp("127.0.0.1", 9000, 500ms));
  EXPECT_FALSE(connectTcp("127.0.0.1", 9080, 500ms));
}

}  // namespace

namespace {

// One board ID may send only so many frames a second, all its connections together: beyond it
// its frames wait for the next second, and none of them is lost.
TEST(SystemLink, BoardOverItsRateIsSlowedDownNotCut) {
  sensorgateOptions options = linkOptions();
  options.env.emplace_back("SENSORGATE_BOARD_RATE", "40");
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  uniqueFd one = connectTcp("127.0.0.1", 9000);
  uniqueFd two = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(one && two);
  std::string first, second;
  for (std::uint32_t i = 0; i < 60; ++i) {
    first += buildFrame(7, boardKey, boardPlaintext(1000 + i, 1));
    second += buildFrame(7, boardKey, boardPlaintext(2000 + i, 1));
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendAll(one.get(), first) && sendAll(two.get(), second));
  ASSERT_TRUE(server.waitForOutput("ACC: 1059, LIGHT: true\n", 10s)) << server.output();
  ASSERT_TRUE(server.waitForOutput("ACC: 2059, LIGHT: true\n", 10s)) << server.output();
  // 120 frames at 40 a second fill three counted seconds: the last begins a second or more after
  // the first ends.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(countOf(server.output(), "\nACC: "), 120u);
  EXPECT_EQ(countOf(server.output(),
                    "Frames over 40 a second of one board wait for the next "
                    "second: 1, the last of board 7\n"),
            1u)
      << server.output();
  EXPECT_EQ(countOf(server.output(), "Connection closed"), 0u);
}

}  // namespace
