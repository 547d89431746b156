#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/interface/web_fixture.h"

namespace {

class webProtocol : public webFixture {
 protected:
  struct sent {
    std::string Answers;  // everything the server sent
    bool Closed = false;  // and then it closed the connection
  };
  // raw on a connection of its own, read until the server closes it.
  sent answersTo(const std::string& raw) {
    // A failed connect returns the defaults, with Closed false, so callers that expect a closed
    // connection fail instead of passing on empty text.
    auto fd = connectTcp("127.0.0.1", port);
    if (!fd) return {};
    sendAll(fd.get(), raw);
    sent out;
    out.Answers = readUntilClosed(fd.get());
    out.Closed = peerClosed(fd.get(), std::chrono::milliseconds(100));
    return out;
  }
  // The server still answers on a fresh connection.
  void expectServing() {
    // Run after each refused case, to show that the refusal cost the server only that one
    // connection.
    auto answer = request("GET", "/x");
    EXPECT_EQ(answer.status(), 404);
  }
};

// A header of exactly size bytes, the blank line included: small fields while there is room,
// then one that fills the rest.
std::string headerOfSize(std::size_t size, bool manyFields) {
  // The request line and Host take 26 bytes, the name of the last field 8 and the end 4, so size
  // must be at least 38 or the unsigned subtraction below wraps. A filler line is 28 bytes, and
  // the loop stops while 64 to 91 bytes are left, which leaves 52 to 79 for the value of the last
  // field.
  std::string head = "GET /x HTTP/1.1\r\nHost: a\r\n";
  while (manyFields && head.size() + 28 + 64 <= size) head += "X-Filler: 0123456789abcdef\r\n";
  head += "X-Fill: ";
  // The 4 bytes held back are the line end of this field and the blank line. For 1048576 bytes in
  // one field the value is 1048576 - 34 - 4 = 1048538 bytes long.
  head.append(size - head.size() - 4, 'f');
  return head + "\r\n\r\n";
}

// After a refused request nothing more runs on its connection: the request sent behind it on the
// same connection gets no answer, whatever its framing made of it.
TEST_F(webProtocol, refusedRequestsCloseTheConnection) {
  const std::string next = "GET /y HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string post = "POST /x HTTP/1.1\r\nHost: a\r\n";
  const std::string chunkedBody = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"1 MiB + 1 of header in many fields", headerOfSize((1 << 20) + 1, true), 431},
      {"1 MiB + 1 of header in one field", headerOfSize((1 << 20) + 1, false), 431},
      {"body over 1 MiB", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"request line garbage", "GARBAGE\r\n\r\n", 400},
      {"bad Content-Length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with a path", "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"no Host in absolute form", "GET http://a/x HTTP/1.1\r\n\r\n", 400},
      {"Transfer-Encoding: gzip", post + "Transfer-Encoding: gzip" + chunkedBody, 400},
      {"Transfer-Encoding: chunked, identity",
       post + "Transfer-Encoding: chunked, identity" + chunkedBody, 400},
      {"Transfer-Encoding: xchunked", post + "Transfer-Encoding: xchunked" + chunkedBody, 400},
      {"Transfer-Encoding: chunked, chunked",
       post + "Transfer-Encoding: chunked, chunked" + chunkedBody, 400},
      {"Transfer-Encoding on a second line",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip" + chunkedBody, 400},
      {"Transfer-Encoding with Content-Length",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked" + chunkedBody, 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked" + chunkedBody, 400},
      {"Transfer-Encoding: gzip, chunked", post + "Transfer-Encoding: gzip, chunked" + chunkedBody,
       501},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"a Host name the interface does not answer to",
       "GET /x HTTP/1.1\r\nHost: evil.example:9080\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [all, closed] = answersTo(c.raw + next);
    EXPECT_TRUE(closed);
    EXPECT_EQ(all.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ");
    EXPECT_EQ(countOf(all, "HTTP/1.1 "), 1u) << all;
    expectServing();
  }
}

TEST_F(webProtocol, truncatedBodyIsRefused) {
  auto fd = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(fd);
  // Only 3 of the 10 announced bytes are sent. Shutting down just the write side then tells the
  // server that no more will come, while the answer can still be read from the same socket.
  sendAll(fd.get(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(readAnswer(fd.get()).status(), 400);
  EXPECT_TRUE(peerClosed(fd.get()));
}

// What the refusals above must not catch: each is answered, and so is the request behind it.
TEST_F(webProtocol, acceptedHeadsAtTheEdges) {
  const std::string next = "GET /y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"one 512 KiB field",
       "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(std::size_t{512} * 1024, 'a') +
           "\r\n\r\n",
       404},
      {"1 MiB of header in many fields", headerOfSize(1 << 20, true), 404},
      {"1 MiB of header in one field", headerOfSize(1 << 20, false), 404},
      {"empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", 404},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 404},
      {"absolute form", "GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       405},
      {"an empty line before the request", "\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"HTTP/1.2, read as 1.1", "GET /x HTTP/1.2\r\nHost: a\r\n\r\n", 404},
      {"an IP address as Host", "GET /x HTTP/1.1\r\nHost: 192.0.2.7:9080\r\n\r\n", 404},
      {"localhost as Host", "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"a session cookie in the trailer logs nobody in",
       "POST /admin HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           loginCookie() + "\r\n\r\n",
       307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [all, closed] = answersTo(c.raw + next);
    EXPECT_TRUE(closed);
    EXPECT_EQ(all.substr(8, 5), " " + std::to_string(c.status) + " ") << all.substr(0, 200);
    EXPECT_EQ(countOf(all, " 404 Not Found\r\n"), c.status == 404 ? 2u : 1u) << all.substr(0, 200);
  }
}

TEST_F(webProtocol, bodyAtTheLimitIsRead) {
  // 1048576 bytes, one fewer than the Content-Length refused with 413 above.
  auto answer = request("POST", "/x", {}, std::string(1 << 20, 'a'));
  EXPECT_EQ(answer.status(), 404);
}

TEST_F(webProtocol, persistentConnections) {
  struct {
    const char* name;
    std::string request;
    bool keepsOpen;
    unsigned version;
  } cases[] = {
      {"1.0 with keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 10},
      {"1.0 without", "GET /x HTTP/1.0\r\n\r\n", false, 10},
      {"1.1 by default", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true, 11},
      {"1.1 with close", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, 11},
      {"1.2 as 1.1", "GET /x HTTP/1.2\r\nHost: a\r\n\r\n", true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connectTcp("127.0.0.1", port);
    ASSERT_TRUE(fd);
    for (int round = 0; round < (c.keepsOpen ? 2 : 1); ++round) {
      ASSERT_TRUE(sendAll(fd.get(), c.request));
      auto answer = readAnswer(fd.get());
      ASSERT_EQ(answer.status(), 404);
      EXPECT_EQ(answer.Response.version(), c.version);
      EXPECT_EQ(answer.Response.keep_alive(), c.keepsOpen);
      EXPECT_FALSE(answer.Response.chunked());
      EXPECT_EQ(answer.header(http::field::content_length),
                std::to_string(answer.Response.body().size()));
    }
    if (!c.keepsOpen) {
      EXPECT_TRUE(peerClosed(fd.get()));
    }
  }
}

TEST_F(webProtocol, pipelinedRequestsAreAnsweredInTurn) {
  auto fd = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(fd);
  // Both requests go out in one call, so the server may receive them in one read. Content-Length:
  // 3 is all that separates "abc" from the GET behind it.
  ASSERT_TRUE(sendAll(fd.get(),
                      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto both = readUntilClosed(fd.get());
  auto first = both.find("HTTP/1.1 405 ");
  auto second = both.find("HTTP/1.1 404 ");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
}

TEST_F(webProtocol, expectContinueIsAnsweredBeforeTheBody) {
  auto fd = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(fd);
  // The body is held back until the interim answer is there. A server that waited for the body
  // first would leave both sides waiting.
  ASSERT_TRUE(sendAll(fd.get(),
                      "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                      "Content-Length: 5\r\n\r\n"));
  auto interim = readSome(fd.get());
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd.get(), "hello"));
  EXPECT_EQ(readAnswer(fd.get()).status(), 404);
}

// Runs the command through the shell and returns its standard output, or nothing when the pipe
// can't be opened. The exit status is dropped, so callers notice a failed command only by the text
// they miss.
std::string runCapture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A real HTTP/1.0 client keeps one connection for two requests.
TEST_F(webProtocol, curlReusesAnHttp10Connection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // curl writes its connection notes and the headers to standard error, hence the 2>&1. Each -o
  // belongs to one URL, so it is given twice to keep both bodies out of the text.
  auto out = runCapture("curl -sv --http1.0 -H 'Connection: keep-alive' -o /dev/null " + url +
                        " -o /dev/null " + url + " 2>&1");
  // This is curl's own wording, so the check depends on the installed curl using it.
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "< HTTP/1.0 404"), 2u) << out;
}

// curl waits for the interim answer before it sends the body.
TEST_F(webProtocol, curlPostsALargeForm) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // Turns 4096 zero bytes into the letter a and posts them from standard input. The explicit
  // Expect field asks for the interim answer whether or not curl would add one for a body of this
  // size.
  auto out = runCapture(
      "head -c 4096 /dev/zero | tr '\\0' a | curl -sv -H 'Expect: 100-continue' --data-binary @- " +
      url + " 2>&1");
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 404"), std::string::npos) << out;
}

}  // namespace
