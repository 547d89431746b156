#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/utils/console.h"

namespace {

constexpr int writers = 6;
constexpr int messagesEach = 40;

// Message i of writer t: "<t i n>" then n copies of one letter, then a line break. Lengths cross
// the size up to which a pipe takes a write whole.
std::string messageOf(int t, int i) {
  // On Linux a pipe takes up to 4096 bytes whole. With 4080 letters the longest message is 4092
  // bytes ("<5 39 4080>" is 11, plus the break), just inside; 4200 goes over. The last two lengths
  // exceed the usual 64 KiB pipe buffer.
  const std::size_t lengths[] = {10, 4000, 4080, 4200, 70000, 131000};
  const std::size_t n = lengths[(t + i) % std::size(lengths)];
  std::string m = "<";
  m.append(std::to_string(t)).append(" ").append(std::to_string(i)).append(" ");
  m.append(std::to_string(n)).append(">");
  // For equal i, the six writers get different letters, so text from another writer shows up in
  // the comparison.
  m.append(n, static_cast<char>('a' + (t * 7 + i) % 26));
  m.push_back('\n');
  return m;
}

// Splits what was written back into messages; a message cut by another fails to parse.
testing::AssertionResult wholeMessages(const std::string& out) {
  std::map<std::pair<int, int>, int> seen;
  std::size_t at = 0;
  while (at < out.size()) {
    int t = -1, i = -1;
    std::size_t n = 0;
    int used = 0;
    // The %n conversion does not count towards the result, so a complete header gives 3.
    if (std::sscanf(out.c_str() + at, "<%d %d %zu>%n", &t, &i, &n, &used) != 3)
      return testing::AssertionFailure() << "no message starts at byte " << at;
    // Rebuilding the message from t and i also checks the length in the header, as it is part of
    // the expected text.
    const std::string expected = messageOf(t, i);
    if (out.compare(at, expected.size(), expected) != 0)
      return testing::AssertionFailure()
             << "message " << t << "/" << i << " at byte " << at << " was cut or mixed";
    ++seen[{t, i}];
    at += expected.size();
  }
  // Whole messages can still be lost or written twice; a pair that was not seen reads as 0 here.
  for (int t = 0; t < writers; ++t)
    for (int i = 0; i < messagesEach; ++i)
      if (seen[{t, i}] != 1)
        return testing::AssertionFailure()
               << "message " << t << "/" << i << " seen " << seen[{t, i}] << " times";
  return testing::AssertionSuccess();
}

// Standard output replaced by fd for the life of the object.
struct stdoutTo {
  int saved;
  explicit stdoutTo(int fd) : saved(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    consoleFlush();
    ::dup2(fd, STDOUT_FILENO);
    consoleOutputReplaced();
  }
  stdoutTo(const stdoutTo&) = delete;
  stdoutTo& operator=(const stdoutTo&) = delete;
  ~stdoutTo() {
    consoleFlush();
    ::dup2(saved, STDOUT_FILENO);
    consoleOutputReplaced();
    ::close(saved);
  }
};

void writeConcurrently() {
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < messagesEach; ++i) consoleWrite(messageOf(t, i));
    });
  for (auto& th : threads) th.join();
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  // Both end of file (0) and an error (negative) end the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Pipes and sockets take a long write in pieces; a reader drains them meanwhile, slowly enough
// that writers find them full.
std::string throughStream(int writeEnd, int readEnd) {
  std::string out;
  // The reader has to run before the writers start, or they would block for good on a full pipe.
  std::thread reader([&] { out = drain(readEnd); });
  {
    // Once writeEnd is closed, standard output is the last write end. Leaving this scope restores
    // the old output and so closes it, which gives the reader its end of file; without that the
    // join below would hang.
    stdoutTo redirect(writeEnd);
    ::close(writeEnd);
    writeConcurrently();
  }
  reader.join();
  ::close(readEnd);
  return out;
}

TEST(consoleWrite, concurrentMessagesArriveWhole) {
  {
    SCOPED_TRACE("pipe");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(wholeMessages(throughStream(fds[1], fds[0])));
  }
  {
    SCOPED_TRACE("stream socket");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(wholeMessages(throughStream(fds[1], fds[0])));
  }
  {
    SCOPED_TRACE("regular file");
    char path[] = "/tmp/console-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    {
      stdoutTo redirect(fd);
      // A file needs no reader meanwhile. The redirected output shares its offset with fd, so fd
      // must be rewound before draining.
      writeConcurrently();
    }
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_TRUE(wholeMessages(drain(fd)));
    ::close(fd);
  }
}

TEST(JournalStream, NamesStandardOutputByDeviceAndInode) {
  struct {
    const char* name;
    const char* value;
    bool matches;
  } cases[] = {
      {"same device and inode", "2049:123456", true},
      {"other inode", "2049:123457", false},
      {"other device", "2050:123456", false},
      {"no colon", "2049123456", false},
      {"empty", "", false},
      {"empty inode", "2049:", false},
      {"signs are not digits", "+2049:123456", false},
      {"trailing text", "2049:123456x", false},
      {"beyond 64 bits", "2049:123456123456123456123456", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journalStreamIs(c.value, 2049, 123456), c.matches) << c.name;
}

// The digits are syslog priorities: 3 error, 4 warning, 6 info. An empty line gets its prefix too,
// and a missing final break is not added.
TEST(JournalText, EveryLineLedByItsLevel) {
  struct {
    const char* name;
    std::string text;
    consoleLevel level;
    std::string want;
  } cases[] = {
      {"report of two lines", "Failed to write config\nno space left on device\n",
       consoleLevel::error, "<3>Failed to write config\n<3>no space left on device\n"},
      {"plain line", "Connection from 127.0.0.1:5000\n", consoleLevel::info,
       "<6>Connection from 127.0.0.1:5000\n"},
      {"last line without its break", "a\nb", consoleLevel::warning, "<4>a\n<4>b"},
      // Not read as a priority of its own: the line already has one in front.
      {"line that starts like a prefix", "<0>x\n", consoleLevel::info, "<6><0>x\n"},
      {"empty line inside", "a\n\nb\n", consoleLevel::info, "<6>a\n<6>\n<6>b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(journalText(c.text, c.level), c.want) << c.name;
}

}  // namespace
