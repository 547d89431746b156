#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

// Holds [::]:9000 (both address families), so the board listener cannot open: a fatal failure.
uniqueFd occupyBoardPort() {
  uniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(9000);
  addr.sin6_addr = in6addr_any;
  // Either failure hands back an empty descriptor, which the caller's ASSERT_TRUE catches before a
  // server is started.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0)
    fd.reset();
  return fd;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server with standard output to the file "out" of its working directory, JOURNAL_STREAM set
// by journalStream (a shell word: "$(stat -c %d:%i out)" names that very file, as systemd does
// for its journal stream), and SENSORGATE_JOURNAL_READINGS set to readings unless that is empty.
struct journalledServer {
  // Declared before child, so the child is destroyed first and the directory outlives it.
  tempDir dir;
  std::unique_ptr<childProcess> child;

  explicit journalledServer(const std::string& journalStream,
                            const std::vector<fixtureBoard>& boards = {},
                            const std::string& readings = {}) {
    std::ofstream(dir.file("config.json")) << fixtureConfig(boards);
    std::filesystem::create_directories(dir.file("server"));
    std::filesystem::create_directory_symlink(SENSORGATE_SOURCE_DIR "/server/templates",
                                              dir.file("server/templates"));
    processOptions options;
    options.workDir = dir.path();
    const std::string setting =
        readings.empty() ? std::string() : "export SENSORGATE_JOURNAL_READINGS=" + readings + "; ";
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        ": >out; export JOURNAL_STREAM=" + journalStream + "; " + setting + "exec \"$0\" >out",
        SENSORGATE_BINARY};
    child = std::make_unique<childProcess>(argv, options);
  }
  std::string out() const { return readFile(dir.file("out")); }
  bool waitFor(std::string_view needle) const {
    for (int i = 0; i < 200; ++i) {
      if (out().find(needle) != std::string::npos) return true;
      ::usleep(50'000);
    }
    return false;
  }
};

// Runs the server until it ends (here: at a fatal start failure); returns what it wrote.
std::string runWithJournalStream(const std::string& journalStream) {
  journalledServer server(journalStream);
  EXPECT_EQ(server.child->wait(15s), 1) << server.child->output();
  return server.out();
}

TEST(SystemJournal, FailuresCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
  uniqueFd taken = occupyBoardPort();
  ASSERT_TRUE(taken);

  const std::string journal = runWithJournalStream("\"$(stat -c %d:%i out)\"");
  EXPECT_NE(journal.find("<3>Failed accept connection\n<3>listen tcp :9000: "), std::string::npos)
      << journal;
  // No line may lack a prefix; in syslog's numbering 3 is an error and 6 is information.
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;

  // A variable inherited from a journal that standard output no longer is changes nothing.
  for (const char* other : {"\"$(stat -c %d:%i config.json)\"", "1:1", "garbage"}) {
    // The first value is a well-formed pair that belongs to another file, so the form alone must
    // not switch the prefixes on.
    const std::string plain = runWithJournalStream(other);
    EXPECT_NE(plain.find("Failed accept connection\nlisten tcp :9000: "), std::string::npos)
        << plain;
    EXPECT_EQ(plain.find('<'), std::string::npos) << other << "\n" << plain;
  }
}

// A reading's lines, and those of its connection, are what fills a journal: they reach it only
// when asked for, at the debug level; failures always do. Everything else about them is as on
// any other output, where they always appear (SystemLink tests).
TEST(SystemJournal, ReadingsReachTheJournalOnlyWhenAskedAndFailuresAlways) {
  const std::string key = "0123456789ABCDEF";
  const struct {
    const char* readings;
    bool shown;
  } cases[] = {{"", false}, {"no", false}, {"yes", true}, {"maybe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SENSORGATE_JOURNAL_READINGS=") + c.readings);
    journalledServer server("\"$(stat -c %d:%i out)\"", {{5, key}}, c.readings);
    ASSERT_TRUE(server.waitFor("Service socket ready")) << server.out();
    {
      uniqueFd board = connectTcp("127.0.0.1", 9000);
      ASSERT_TRUE(board);
      ASSERT_TRUE(sendAll(board.get(), buildFrame(5, key, boardPlaintext(1, 1))));
      // A board that leaves between frames has only left.
    }
    {
      uniqueFd board = connectTcp("127.0.0.1", 9000);
      ASSERT_TRUE(board);
      ASSERT_TRUE(sendAll(board.get(), frameHeader(5, 32) + "half"));
    }
    ASSERT_TRUE(server.waitFor("device #5\n<3>unexpected EOF\n")) << server.out();
    // The first board's last line comes after its "Connection closed".
    if (c.shown) {
      ASSERT_TRUE(server.waitFor("\n<7>EOF\n")) << server.out();
    }
    const std::string out = server.out();
    EXPECT_NE(out.find("<3>Connection failed 127.0.0.1:"), std::string::npos) << out;
    if (c.shown) {
      for (const char* line : {"<7>ACC: 1, LIGHT: true\n", "<7>Connection failed with 127.0.0.1:",
                               "\n<7>EOF\n", "message length 32\n<7> 05002000\n",
                               "<7>Connection from 127.0.0.1:", "<7>Connection closed 127.0.0.1:"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    } else {
      for (const char* text :
           {"ACC: ", "Connection from", "Connection closed", "Connection failed with", "<7>"})
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
    const bool warned =
        out.find("<4>Ignoring SENSORGATE_JOURNAL_READINGS=maybe") != std::string::npos;
    EXPECT_EQ(warned, std::string(c.readings) == "maybe") << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[2] == '>') << line;
  }
}

}  // namespace
