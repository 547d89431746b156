#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/config/config.h"
#include "server/interface/compress.h"
#include "server/utils/timefmt.h"
#include "tests/interface/web_fixture.h"

namespace {

class webAnswers : public webFixture {
 protected:
  // The relative path works because SetUp has moved into the temporary directory and written the
  // template there. The fraction of the second is left out, as an HTTP date has none.
  std::string pageDate() const {
    struct stat st;
    ::stat("server/templates/head.html", &st);
    return formatHTTPDate(st.st_mtim.tv_sec);
  }
};

TEST_F(webAnswers, compressionFollowsAcceptEncoding) {
  const std::string cookie = loginCookie();
  struct {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    bool login;
    int status;
    bool gzip;
  } cases[] = {
      {"quality values are not read",
       "GET",
       "/admin",
       {"Accept-Encoding: deflate, gzip;q=0"},
       true,
       200,
       true},
      {"plain gzip", "GET", "/admin", {"Accept-Encoding: gzip"}, true, 200, true},
      {"case-sensitive", "GET", "/admin", {"Accept-Encoding: GZIP"}, true, 200, false},
      {"no header", "GET", "/admin", {}, true, 200, false},
      {"only the first header counts",
       "GET",
       "/admin",
       {"Accept-Encoding: br", "Accept-Encoding: gzip"},
       true,
       200,
       false},
      {"redirect has no body", "GET", "/admin", {"Accept-Encoding: gzip"}, false, 307, false},
      {"error answer is plain", "GET", "/x", {"Accept-Encoding: gzip"}, false, 404, false},
      {"405 is plain", "POST", "/", {"Accept-Encoding: gzip"}, false, 405, false},
      {"HEAD status alone", "HEAD", "/", {"Accept-Encoding: gzip"}, false, 405, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.login) c.headers.push_back(cookie);
    auto answer = request(c.method, c.target, c.headers);
    ASSERT_EQ(answer.status(), c.status);
    // Vary is expected on every row, redirect and errors included: a cache has to know that the
    // answer depends on Accept-Encoding even when this one came out plain.
    EXPECT_EQ(answer.header(http::field::vary), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(answer.header(http::field::content_encoding), "gzip");
      EXPECT_EQ(gunzip(answer.Response.body()), pageText);
    } else {
      EXPECT_FALSE(answer.has(http::field::content_encoding));
      if (c.status == 200) {
        EXPECT_EQ(answer.Response.body(), pageText);
      }
    }
    if (c.status == 307) {
      EXPECT_TRUE(answer.Response.body().empty());
    }
    if (c.status == 404) {
      EXPECT_EQ(answer.Response.body(), "{\"message\":\"Not Found\"}\n");
    }
  }
}

TEST(webGzip, headerBytesAndRoundTrip) {
  // For the empty string gunzip gives the same result as for a failure, so there the header check
  // is what shows that a stream was made.
  for (std::string data : {std::string(), std::string("hello"), std::string(300000, 'x')}) {
    auto packed = gzipCompress(data);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 10u);
    // The length 10 is given because the literal holds zero bytes; without it the string would end
    // after the first three. The last byte, 0xff, is the 255 that freshGzip puts in header.os.
    EXPECT_EQ(packed->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip(*packed), data);
  }
}

// What a stream of its own gives for data, to compare answers from a reused stream and from
// the memo of past answers with.
std::string freshGzip(std::string_view data) {
  z_stream zs{};
  // The largest window, 15, plus 16 gives 31, which asks zlib for a gzip wrapper. Level, window
  // and memory level shape the bytes produced, so a change to them in gzipCompress has to be made
  // here too.
  EXPECT_EQ(deflateInit2(&zs, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);
  // The buffer must hold the whole stream, as deflate is called once with Z_FINISH and has to
  // reach Z_STREAM_END. The bound is asked for after the header is set, so that it can count the
  // header in.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(webGzip, answersAreThoseOfAFreshStream) {
  std::string big;
  // The numbers jump about but stay below 65536: i = 1 gives 7919, and i = 9 gives 71271 - 65536 =
  // 5735.
  for (int i = 0; big.size() < 400000; ++i)
    big += "{\"ID\":" + std::to_string(i * 7919 % 65536) + "},";
  std::vector<std::string> inputs = {big, "", "hello"};
  // More distinct answers than are remembered, so that the first come round deflated again.
  for (int i = 0; i < 6; ++i)
    inputs.push_back(big.substr(static_cast<std::size_t>(i) * 1000, 20000));
  // Nine distinct inputs stand before this line. On their return big has had eight others in
  // between, the first slice (index 3) six and "hello" seven.
  inputs.push_back(big);
  inputs.push_back(inputs[3]);
  inputs.push_back("hello");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gzipCompress(inputs[i]).value_or("(failed)"), freshGzip(inputs[i]));
  }
}

// The presence of pretty in the query is enough to indent the text: pretty=0 still does, while
// prettyx is a different name and does not. HEAD gets the status without body or content type.
TEST_F(webAnswers, errorAnswers) {
  struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/x", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/x?pretty", 404, "{\n  \"message\": \"Not Found\"\n}\n"},
      {"GET", "/x?a=1&pretty=0", 404, "{\n  \"message\": \"Not Found\"\n}\n"},
      {"GET", "/x?prettyx", 404, "{\"message\":\"Not Found\"}\n"},
      {"POST", "/", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"HEAD", "/", 405, ""},
      {"HEAD", "/x", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = request(c.method, c.target);
    ASSERT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.Response.body(), c.body);
    EXPECT_FALSE(answer.has(http::field::allow));
    if (*c.body) {
      EXPECT_EQ(answer.header(http::field::content_type), "application/json; charset=UTF-8");
    } else {
      EXPECT_FALSE(answer.has(http::field::content_type));
    }
  }
}

TEST_F(webAnswers, conditionalPageRequests) {
  const std::string cookie = loginCookie();
  const std::string date = pageDate();
  struct {
    const char* name;
    std::string header;
    int status;
  } cases[] = {
      {"not modified since its own date", "If-Modified-Since: " + date, 304},
      {"modified since long ago", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200},
      {"unparsable date ignored", "If-Modified-Since: yesterday", 200},
      {"unmodified since its own date", "If-Unmodified-Since: " + date, 200},
      {"modified after the given date", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 412},
      {"any entity tag exists", "If-None-Match: *", 304},
      {"no entity tag matches", "If-Match: \"abc\"", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = request("GET", "/admin", {cookie, c.header, "Accept-Encoding: gzip"});
    ASSERT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.header(http::field::vary), "Accept-Encoding");
    // Both 304 and 412 come without a body. Since gzip was asked for, a Content-Encoding here
    // would describe bytes that are not there.
    if (c.status != 200) {
      EXPECT_TRUE(answer.Response.body().empty());
      EXPECT_FALSE(answer.has(http::field::content_encoding));
    } else {
      EXPECT_EQ(answer.header(http::field::last_modified), date);
    }
  }
}

// The polled views carry a weak ETag; a request naming it gets 304 without a body, compressed or
// not, until the view changes.
TEST_F(webAnswers, conditionalViewRequests) {
  const std::string cookie = loginCookie();
  for (const char* target : {"/admin/config", "/admin/logs", "/admin/boards", "/admin/session"}) {
    SCOPED_TRACE(target);
    auto first = request("GET", target, {cookie, "Accept-Encoding: gzip"});
    ASSERT_EQ(first.status(), 200);
    const std::string tag = first.header(http::field::etag);
    EXPECT_TRUE(tag.starts_with("W/\"")) << tag;
    EXPECT_EQ(first.header(http::field::content_encoding), "gzip");

    auto again = request("GET", target, {cookie, "Accept-Encoding: gzip", "If-None-Match: " + tag});
    ASSERT_EQ(again.status(), 304);
    EXPECT_EQ(again.header(http::field::etag), tag);
    EXPECT_EQ(again.header(http::field::vary), "Accept-Encoding");
    EXPECT_FALSE(again.has(http::field::content_encoding));
    EXPECT_FALSE(again.has(http::field::content_type));
    EXPECT_TRUE(again.Response.body().empty());
  }
  auto compact = request("GET", "/admin/session", {cookie});
  auto pretty = request("GET", "/admin/session?pretty",
                        {cookie, "If-None-Match: " + compact.header(http::field::etag)});
  EXPECT_EQ(pretty.status(), 200) << "the indented text is another representation";
  EXPECT_NE(pretty.header(http::field::etag), compact.header(http::field::etag));

  auto before = request("GET", "/admin/config", {cookie});
  {
    // The hold ends with this block, before the next request is sent. configChanged comes ahead of
    // the change itself, the same order as in SetUp.
    stateHold hold;
    configChanged();
    config.Admins.emplace("carol", configAdmin{"carol", std::string("$2a$04$unused")});
  }
  auto after = request("GET", "/admin/config",
                       {cookie, "If-None-Match: " + before.header(http::field::etag)});
  EXPECT_EQ(after.status(), 200) << "a changed view is sent again";
  EXPECT_NE(after.Response.body().find("carol"), std::string::npos);
}

// The polled views keep their gzip stream (one made on the compression thread when the view is
// large): it must hold the plain answer byte for byte, in each layout, under the plain answer's
// tag, and the same stream must come again while the view stays.
TEST_F(webAnswers, keptViewStreamsAreThePlainAnswers) {
  const std::string cookie = loginCookie();
  for (int boards : {0, 2000}) {
    {
      stateHold hold;
      for (int id = 1; id <= boards; ++id) {
        auto board = std::make_shared<configBoard>();
        board->ID = static_cast<std::uint16_t>(id);
        board->KEY = std::string(16, static_cast<char>(id));
        board->KEY16 = std::string(32, 'a');
        config.Boards.emplace(board->ID, std::move(board));
      }
      configChanged();
    }
    for (const char* target : {"/admin/config", "/admin/config?pretty", "/admin/boards",
                               "/admin/boards?pretty", "/admin/logs"}) {
      SCOPED_TRACE(std::string(target) + " with " + std::to_string(boards) + " boards");
      auto plain = request("GET", target, {cookie});
      auto packed = request("GET", target, {cookie, "Accept-Encoding: gzip"});
      auto again = request("GET", target, {cookie, "Accept-Encoding: gzip"});
      ASSERT_EQ(packed.status(), 200);
      EXPECT_EQ(packed.header(http::field::content_encoding), "gzip");
      EXPECT_EQ(gunzip(packed.Response.body()), plain.Response.body());
      EXPECT_EQ(packed.header(http::field::etag), plain.header(http::field::etag));
      EXPECT_EQ(packed.header(http::field::content_type), plain.header(http::field::content_type));
      EXPECT_EQ(packed.header(http::field::vary), "Accept-Encoding");
      EXPECT_EQ(again.Response.body(), packed.Response.body());
      if (boards > 0 && std::string_view(target).starts_with("/admin/config")) {
        EXPECT_GT(plain.Response.body().size(), keptAnswerOffloaded);
      }
    }
  }
}

// A real client: curl decodes the stream itself and must see the page unchanged.
TEST_F(webAnswers, curlReadsCompressedPage) {
  // loginCookie gives a whole header line, so it fits -H as it is. With --compressed curl asks for
  // compression and writes the decoded bytes to the -o file, while -D keeps the header as
  // received.
  std::string command = "curl -s --compressed -D " + dir.file("headers") + " -o " +
                        dir.file("body") + " -H '" + loginCookie() +
                        "' http://127.0.0.1:" + std::to_string(port) + "/admin";
  // Exit status 0 says that the transfer worked, not that the answer was 200: without -f curl also
  // reports success for an HTTP error. The comparison with pageText settles that.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream headers(dir.file("headers")), body(dir.file("body"));
  std::stringstream h, b;
  h << headers.rdbuf();
  b << body.rdbuf();
  EXPECT_NE(h.str().find("Content-Encoding: gzip\r\n"), std::string::npos) << h.str();
  EXPECT_NE(h.str().find("Vary: Accept-Encoding\r\n"), std::string::npos);
  EXPECT_EQ(b.str(), pageText);
}

}  // namespace
