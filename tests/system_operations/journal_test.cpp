#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0)
    fd.reset();
  return fd;
}

// Runs the server with standard output to a file, JOURNAL_STREAM set by journalStream (a shell
// word: "$(stat -c %d:%i out)" names that very file, as systemd does for its journal stream),
// until it ends; returns what it wrote.
std::string runWithJournalStream(const std::string& journalStream) {
  tempDir dir;
  std::ofstream(dir.file("config.json")) << fixtureConfig({});
  std::filesystem::create_directories(dir.file("server"));
  std::filesystem::create_directory_symlink(SENSORGATE_SOURCE_DIR "/server/templates",
                                            dir.file("server/templates"));
  processOptions options;
  options.workDir = dir.path();
  childProcess child(
      {"/bin/sh", "-c", ": >out; export JOURNAL_STREAM=" + journalStream + "; exec \"$0\" >out",
       SENSORGATE_BINARY},
      options);
  EXPECT_EQ(child.wait(15s), 1) << child.output();
  std::ifstream in(dir.file("out"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemJournal, FailuresCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
  uniqueFd taken = occupyBoardPort();
  ASSERT_TRUE(taken);

  const std::string journal = runWithJournalStream("\"$(stat -c %d:%i out)\"");
  EXPECT_NE(journal.find("<3>Failed accept connection\n<3>listen tcp :9000: "), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("<6>   _     _   _\n"), std::string::npos) << journal;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;

  // A variable inherited from a journal that standard output no longer is changes nothing.
  for (const char* other : {"\"$(stat -c %d:%i config.json)\"", "1:1", "garbage"}) {
    const std::string plain = runWithJournalStream(other);
    EXPECT_NE(plain.find("Failed accept connection\nlisten tcp :9000: "), std::string::npos)
        << plain;
    EXPECT_EQ(plain.find('<'), std::string::npos) << other << "\n" << plain;
  }
}

}  // namespace
