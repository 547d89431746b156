#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sensorgate.h"

namespace {

using namespace std::chrono_literals;

const std::string boardKey("0123456789abcdef", 16);
const std::string iv("fedcba9876543210", 16);

// A board message of plaintextLength bytes (a whole number of blocks) carrying acc.
std::string plaintextOf(std::uint32_t acc, std::size_t plaintextLength) {
  std::string plain = boardPlaintext(acc, acc % 2);
  // Zero bytes fill the message up to the asked length; a shorter length would cut it. For acc 101
  // the light above is 101 % 2 = 1, printed as true.
  plain.resize(plaintextLength, '\0');
  return plain;
}

struct sentFrame {
  std::string bytes;
  std::string lines;  // what the server prints for it
};

sentFrame makeFrame(std::uint32_t acc, std::size_t plaintextLength) {
  const std::string plain = plaintextOf(acc, plaintextLength);
  sentFrame f;
  f.bytes = buildFrame(7, boardKey, plain, iv);
  // The announced length leaves out the 4 header bytes. A plaintext of 16 bytes gives a payload of
  // 32, as the 16 bytes of the iv travel with it, and so a frame of 36.
  const std::size_t length = f.bytes.size() - 4;
  f.lines = "Connection from ID 7 message length " + std::to_string(length) + "\n " +
            toHex(f.bytes.substr(0, 4)) + "\nPayload: " + toHex(f.bytes.substr(4)) +
            "\nMessage: " + toHex(plain) + "\nMessage: " + toHex(plain) +
            "\nACC: " + std::to_string(acc) + ", LIGHT: " + (acc % 2 ? "true" : "false") + "\n";
  return f;
}

sensorgateProcess startServer() {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{7, boardKey}});
  return sensorgateProcess(options);
}

// Frames of every size class one after another: short ones, the longest payload (more than one
// read takes), one just over a block, and short ones again.
std::vector<sentFrame> mixedFrames(std::uint32_t firstAcc) {
  // These are plaintext sizes, and each payload is 16 bytes longer. So 65504 becomes 65520, the
  // largest multiple of 16 that a 16-bit length can hold, and 1008 becomes 1024.
  const std::size_t sizes[] = {16, 16, 48, 65504, 16, 1008, 65504, 65504, 32, 16, 16};
  std::vector<sentFrame> frames;
  std::uint32_t acc = firstAcc;
  for (std::size_t size : sizes) frames.push_back(makeFrame(acc++, size));
  return frames;
}

struct pieceCase {
  const char* name;
  std::vector<std::size_t> cuts;  // offsets into the stream where a pause falls
};

TEST(deviceLinkStream, framesCutAnywherePrintAsWhole) {
  const std::vector<sentFrame> frames = mixedFrames(100);
  std::string stream, expectedFrames;
  for (const auto& f : frames) {
    stream += f.bytes;
    expectedFrames += f.lines;
  }
  // The three frames before it have payloads of 32, 32 and 64 bytes, which makes 140 with their
  // headers. The sum has to follow any change to the first sizes in mixedFrames.
  const std::size_t firstLong = 4 + 32 + 4 + 32 + 4 + 64;  // where the 65504-byte frame starts
  const pieceCase cases[] = {
      {"all at once", {}},
      {"inside the first header", {1, 3}},
      {"right after a header, then inside its payload", {4, 20}},
      {"on frame boundaries", {36, 72, firstLong}},
      {"inside a long frame's header and all through its payload",
       {firstLong + 2, firstLong + 4, firstLong + 5000, firstLong + 40000, firstLong + 65530}},
      {"one byte before the end", {stream.size() - 1}},
  };

  // One server takes all the cases, so its output keeps growing and each case picks out its own
  // part by peer address.
  sensorgateProcess server = startServer();
  ASSERT_TRUE(server.ready) << server.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    const std::string peer = localAddressText(fd.get());
    std::size_t at = 0;
    // Cuts must rise, because cut - at is unsigned and would wrap around. For {4, 20} the loop
    // sends bytes 0 to 3 and 4 to 19, and the rest follows after it. The pause gives the server
    // time to read one piece before the next arrives.
    for (std::size_t cut : c.cuts) {
      ASSERT_TRUE(sendAll(fd.get(), stream.substr(at, cut - at)));
      at = cut;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sendAll(fd.get(), stream.substr(at)));
    // The closing lines come only after the client has hung up, so the socket must go before the
    // wait.
    fd.reset();
    const std::string expected = "Connection from " + peer + "\n" + expectedFrames +
                                 "Connection closed " + peer + "\nConnection failed with " + peer +
                                 "\nEOF\n";
    const std::string closing = "Connection failed with " + peer + "\nEOF\n";
    ASSERT_TRUE(server.waitForOutput(closing));
    std::string out = server.output();
    auto from = out.find("Connection from " + peer + "\n");
    ASSERT_NE(from, std::string::npos);
    out = out.substr(from, out.find(closing, from) + closing.size() - from);
    EXPECT_EQ(out, expected);
  }
}

TEST(deviceLinkStream, linesOfConcurrentBoardsNeverMix) {
  constexpr int boards = 8;
  constexpr int rounds = 3;
  sensorgateProcess server = startServer();
  ASSERT_TRUE(server.ready) << server.output();

  std::set<std::string> allowed;
  std::vector<std::string> streams(boards);
  std::vector<std::string> peers(boards);
  std::vector<uniqueFd> fds;
  for (int b = 0; b < boards; ++b) {
    auto fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd);
    peers[b] = localAddressText(fd.get());
    for (const char* line : {"Connection from ", "Connection closed ", "Connection failed with "})
      allowed.insert(line + peers[b]);
    for (int r = 0; r < rounds; ++r)
      for (const auto& f : mixedFrames(10000 * b + 100 * r)) {
        streams[b] += f.bytes;
        std::istringstream lines(f.lines);
        for (std::string line; std::getline(lines, line);) allowed.insert(line);
      }
    fds.push_back(std::move(fd));
  }
  allowed.insert("EOF");

  std::vector<std::thread> senders;
  for (int b = 0; b < boards; ++b)
    senders.emplace_back([&, b] {
      sendAll(fds[b].get(), streams[b]);
      fds[b].reset();
    });
  for (auto& t : senders) t.join();

  const std::size_t frames = std::size_t{boards} * rounds * mixedFrames(0).size();
  ASSERT_TRUE(server.process->waitForCount("\nEOF\n", boards, 60s)) << frames << " frames";
  std::string out = server.output();
  out = out.substr(out.find("Connection from " + peers[0] + "\n"));
  std::istringstream lines(out);
  std::size_t events = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ACC: ", 0) == 0) ++events;
    // A message cut by another one would leave a line that was never meant to be printed.
    ASSERT_TRUE(allowed.count(line))
        << "unexpected line of " << line.size() << " bytes: " << line.substr(0, 120);
  }
  EXPECT_EQ(events, frames);
}

}  // namespace
