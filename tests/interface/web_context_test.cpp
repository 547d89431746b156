/*
 * Drives webContext directly, without a socket: makeRequest builds a request in memory, a context
 * is made from it, one of its answer methods is called, and the test reads ctx.Response. The form
 * tests follow a value from query or body to formValue and also call the parsing helpers on their
 * own. The webFile tests serve a small directory tree with a fixed modification time, so that
 * conditional requests can be checked to the second.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/interface/context.h"
#include "server/interface/forms.h"
#include "server/utils/timefmt.h"
#include "tests/support/process.h"

namespace {

// The 11 is Beast's way to write HTTP/1.1. The body has to be in place before prepare_payload,
// which works out Content-Length from it.
http::request<http::string_body> makeRequest(http::verb method, std::string target,
                                             std::string contentType = {}, std::string body = {}) {
  http::request<http::string_body> req{method, target, 11};
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// Builds a body of a single part. The boundary XyZ must be the one named in the content type of
// the request, and extra follows the closing quote of the name directly, so it has to bring its
// own "; " as in "; filename=\"f.txt\"".
std::string multipartBody(std::string_view name, std::string_view value,
                          std::string_view extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" +
         std::string(extra) + "\r\n\r\n" + std::string(value) + "\r\n--XyZ--\r\n";
}

// The rows fix the order of sources: url-encoded body, then query, then multipart body. An empty
// want covers both a missing field and one without a value, as formValue gives "" for either. In
// "username=%zz&username=ok" the first pair can't be decoded and is dropped, so the second becomes
// the first value and "ok" is returned.
TEST(webForm, sourcesAndPrecedence) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  struct {
    const char* name;
    http::verb method;
    std::string target, contentType, body;
    std::string want;
  } cases[] = {
      {"url-encoded body beats the query", http::verb::post, "/u?username=a", urlencoded,
       "username=b", "b"},
      {"query beats a multipart body", http::verb::post, "/u?username=a", multipart,
       multipartBody("username", "b"), "a"},
      {"multipart alone", http::verb::post, "/u", multipart, multipartBody("username", "b"), "b"},
      {"multipart value is taken as sent", http::verb::post, "/u", multipart,
       multipartBody("username", "b+%41"), "b+%41"},
      {"a file part is no field", http::verb::post, "/u", multipart,
       multipartBody("username", "data", "; filename=\"f.txt\""), ""},
      {"PUT reads its body", http::verb::put, "/u", urlencoded, "username=b", "b"},
      {"PATCH reads its body", http::verb::patch, "/u", urlencoded, "username=b", "b"},
      {"DELETE body is never read", http::verb::delete_, "/u?username=a", urlencoded, "username=b",
       "a"},
      {"GET body is never read", http::verb::get, "/u", urlencoded, "username=b", ""},
      {"media type ignores case and parameters", http::verb::post, "/u",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "username=b", "b"},
      {"other body types are not read", http::verb::post, "/u", "text/plain", "username=b", ""},
      {"first value wins", http::verb::post, "/u", urlencoded, "username=x&username=y", "x"},
      {"plus and escapes decode", http::verb::post, "/u", urlencoded, "username=a+b%2Bc%c3%bc",
       "a b+c\xc3\xbc"},
      {"undecodable pair is skipped", http::verb::post, "/u", urlencoded,
       "username=%zz&username=ok", "ok"},
      {"names are case-sensitive", http::verb::post, "/u", urlencoded, "Username=b", ""},
      {"name without value", http::verb::get, "/u?username", "", "", ""},
      {"missing everywhere", http::verb::post, "/u", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest(c.method, c.target, c.contentType, c.body);
    webContext ctx(req);
    EXPECT_EQ(ctx.formValue("username"), c.want);
  }
}

TEST(webForm, multipartWithSeveralParts) {
  std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: "
      "text/plain\r\n\r\nline1\r\nline2\r\n--b\r\ncontent-disposition: form-data; "
      "name=\"up\"; filename=\"x\"\r\n\r\nfile\r\n--b\r\nContent-Disposition: form-data; "
      "name=\"c\"\r\n\r\n\r\n--b--\r\n";
  formFields fields;
  // The text before the first delimiter is skipped, and the line break inside "line1\r\nline2"
  // stays because no delimiter follows it. The part named up has a filename and is left out, while
  // c is kept with an empty value.
  parseMultipart(body, "b", fields);
  EXPECT_EQ(fields, (formFields{{"a", "line1\r\nline2"}, {"c", ""}}));

  formFields truncated;
  // The closing delimiter is missing, so the end of the value is unknown and the part is dropped
  // rather than stored cut short.
  parseMultipart("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "b", truncated);
  EXPECT_TRUE(truncated.empty());

  // The semicolon inside the quotes belongs to the boundary; splitting the parameters at every
  // semicolon would leave just the q.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"q;x\""), "q;x");
  EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipartBoundary("multipart/mixed; boundary=b"), std::nullopt);
}

TEST(webForm, percentDecode) {
  // Some expected strings are written in two pieces because a hex escape in C++ takes in every hex
  // digit after it: "\xbc" followed directly by c would be read as one escape too large for a
  // char.
  struct {
    const char* in;
    std::optional<std::string> path;  // plus kept
  } cases[] = {
      {"/admin/user/b%C3%BCc",
       "/admin/user/b\xc3\xbc"
       "c"},
      {"/b%c3%bcc",
       "/b\xc3\xbc"
       "c"},
      {"/a+b", "/a+b"},
      {"/a%2Fb", "/a/b"},
      {"/a%", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%g0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.path);
  }
  // With true as second argument a plus becomes a space, as form data needs. In a path it is an
  // ordinary character, so the default leaves it alone.
  EXPECT_EQ(percentDecode("a+b", true), "a b");
}

TEST(webResponse, firstStatusWins) {
  auto req = makeRequest(http::verb::get, "/");
  webContext ctx(req);
  // This first call settles the answer. The later calls must leave no trace at all, which is why
  // the Location field is checked besides status, body and type.
  ctx.text(201, "first");
  ctx.json(500, boost::json::value("second"));
  ctx.jsonText(500, "\"third\"");
  ctx.redirect(307, "/elsewhere");
  ctx.status(204);
  EXPECT_EQ(ctx.Response.result_int(), 201);
  EXPECT_EQ(ctx.Response.body(), "first");
  EXPECT_EQ(ctx.Response[http::field::content_type], "text/plain; charset=UTF-8");
  EXPECT_EQ(ctx.Response.find(http::field::location), ctx.Response.end());
}

TEST(webResponse, formsKeepAContentTypeTheHandlerSet) {
  auto req = makeRequest(http::verb::get, "/?pretty");
  webContext ctx(req);
  // The type has to be set before json is called, which fills in its own only when none is there.
  ctx.Response.set(http::field::content_type, "application/x-custom");
  boost::json::object v;
  v["a"] = boost::json::array{1, "<&>"};
  ctx.json(200, v);
  EXPECT_EQ(ctx.Response[http::field::content_type], "application/x-custom");
  EXPECT_EQ(ctx.Response.body(), "{\n  \"a\": [\n    1,\n    \"\\u003c\\u0026\\u003e\"\n  ]\n}\n");
}

// Answers reuse the buffers of answers already sent: nothing of an earlier answer may show.
TEST(webResponse, reusedBodiesStartEmpty) {
  auto req = makeRequest(http::verb::get, "/?pretty");
  for (std::size_t size : {5000, 20000, 300000}) {
    SCOPED_TRACE(size);
    // The string is full of S, so any byte left over from it would show in the checks below. The
    // three sizes try small and large buffers alike.
    keepSpareBody(std::string(size, 'S'));
    auto body = spareBody(100);
    EXPECT_TRUE(body.empty());
    EXPECT_GE(body.capacity(), 100u);
    // A body is handed in again because the spareBody call above may have taken the first one.
    keepSpareBody(std::string(size, 'S'));
    webContext ctx(req);
    ctx.jsonText(200, "{\n  \"a\": 1\n}");
    // The 12 characters passed in come back as 13, since jsonText adds the final newline.
    EXPECT_EQ(ctx.Response.body(), "{\n  \"a\": 1\n}\n");
    EXPECT_EQ(ctx.Response[http::field::content_type], "application/json; charset=UTF-8");
  }
}

// Accepted codes run from 300 to 308, and both ends are tried along with their neighbours 299 and
// 309. A refused code throws and leaves Started false, so the context is still free to take
// another answer.
TEST(webResponse, redirectStatusRange) {
  auto req = makeRequest(http::verb::get, "/");
  for (int status : {300, 307, 308}) {
    webContext ctx(req);
    ctx.redirect(status, "/login?x=1");
    EXPECT_EQ(ctx.Response.result_int(), status);
    EXPECT_EQ(ctx.Response[http::field::location], "/login?x=1");
    EXPECT_TRUE(ctx.Response.body().empty());
  }
  for (int status : {200, 299, 309}) {
    webContext ctx(req);
    EXPECT_THROW(ctx.redirect(status, "/"), std::runtime_error);
    EXPECT_FALSE(ctx.Started);
  }
}

class webFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each stream is a temporary that closes at the end of its statement. The text of page.html is
    // therefore written out before its time is set below; a later write would replace that time
    // with the current one.
    std::ofstream(dir.file("page.html")) << "<p>page</p>";
    std::ofstream(dir.file("style.css")) << "p{}";
    std::filesystem::create_directory(dir.file("sub"));
    std::ofstream(dir.file("sub/index.html")) << "<p>index</p>";
    std::filesystem::create_directory(dir.file("empty"));
    // A fixed time with a fraction, so whole-second truncation matters.
    struct timespec times[2] = {{mtime, 700000000}, {mtime, 700000000}};
    ::utimensat(AT_FDCWD, dir.file("page.html").c_str(), times, 0);
  }
  static constexpr std::int64_t mtime = 1700000000;
  tempDir dir;
};

TEST_F(webFile, typesDirectoriesAndMissingFiles) {
  auto req = makeRequest(http::verb::get, "/");
  struct {
    const char* name;
    const char* type;
    const char* body;
  } cases[] = {
      {"page.html", "text/html; charset=utf-8", "<p>page</p>"},
      {"style.css", "text/css; charset=utf-8", "p{}"},
      {"sub", "text/html; charset=utf-8", "<p>index</p>"},
      {"sub/", "text/html; charset=utf-8", "<p>index</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webContext ctx(req);
    ctx.file(dir.file(c.name));
    EXPECT_EQ(ctx.Response.result_int(), 200);
    EXPECT_EQ(ctx.Response[http::field::content_type], c.type);
    EXPECT_EQ(ctx.Response.body(), c.body);
  }
  // A directory without index.html counts as missing, just like a name that does not exist.
  for (const char* missing : {"nothing.html", "empty"}) {
    SCOPED_TRACE(missing);
    webContext ctx(req);
    try {
      ctx.file(dir.file(missing));
      // Reached when file returns normally, which would otherwise let the test pass without the
      // exception.
      ADD_FAILURE() << "no failure";
    } catch (const httpError& e) {
      EXPECT_EQ(e.status, 404);
    }
    EXPECT_FALSE(ctx.Started);
  }
}

TEST_F(webFile, conditionalRequests) {
  // The file's time is 1700000000.7, but its HTTP date says 1700000000. Compared with the fraction
  // it would seem newer than its own date and "same second is not modified" would give 200, so the
  // comparison has to use whole seconds.
  const std::string at = formatHTTPDate(mtime);
  const std::string before = formatHTTPDate(mtime - 1);
  const std::string after = formatHTTPDate(mtime + 1);
  constexpr auto ifMatch = http::field::if_match;
  constexpr auto ifNoneMatch = http::field::if_none_match;
  constexpr auto ifModified = http::field::if_modified_since;
  constexpr auto ifUnmodified = http::field::if_unmodified_since;
  constexpr auto get = http::verb::get;
  constexpr auto post = http::verb::post;
  struct {
    const char* name;
    http::verb method;
    std::vector<std::pair<http::field, std::string>> fields;
    int status;
  } cases[] = {
      {"same second is not modified", get, {{ifModified, at}}, 304},
      {"later date is not modified", get, {{ifModified, after}}, 304},
      {"earlier date is modified", get, {{ifModified, before}}, 200},
      {"HEAD too", http::verb::head, {{ifModified, at}}, 304},
      {"POST ignores If-Modified-Since", post, {{ifModified, at}}, 200},
      {"unmodified since the same second", get, {{ifUnmodified, at}}, 200},
      {"modified since an earlier date", get, {{ifUnmodified, before}}, 412},
      {"POST with a failed precondition", post, {{ifUnmodified, before}}, 412},
      // The file has no entity tag: "*" matches it, a list of tags never does.
      {"If-Match: * passes", get, {{ifMatch, "*"}}, 200},
      {"If-Match with a tag", get, {{ifMatch, "\"abc\""}}, 412},
      {"If-Match with a weak tag on POST", post, {{ifMatch, "W/\"abc\", \"def\""}}, 412},
      {"If-None-Match: * on GET", get, {{ifNoneMatch, "*"}}, 304},
      {"If-None-Match: * on HEAD", http::verb::head, {{ifNoneMatch, "*"}}, 304},
      {"If-None-Match: * on POST", post, {{ifNoneMatch, "*"}}, 412},
      {"If-None-Match with a tag", get, {{ifNoneMatch, "\"abc\""}}, 200},
      // Evaluated in the order If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since;
      // a tag condition that is present sets aside the date after it.
      {"If-Match: * sets aside If-Unmodified-Since",
       get,
       {{ifMatch, "*"}, {ifUnmodified, before}},
       200},
      {"If-Match before If-None-Match", get, {{ifNoneMatch, "*"}, {ifMatch, "\"abc\""}}, 412},
      {"If-Unmodified-Since before If-None-Match",
       get,
       {{ifNoneMatch, "*"}, {ifUnmodified, before}},
       412},
      {"If-Unmodified-Since passes, If-None-Match: * answers",
       get,
       {{ifUnmodified, at}, {ifNoneMatch, "*"}},
       304},
      {"If-Unmodified-Since before If-Modified-Since",
       get,
       {{ifModified, at}, {ifUnmodified, before}},
       412},
      {"If-None-Match with a tag sets aside If-Modified-Since",
       get,
       {{ifModified, at}, {ifNoneMatch, "\"abc\""}},
       200},
      {"If-None-Match: * wins over an earlier If-Modified-Since",
       get,
       {{ifModified, before}, {ifNoneMatch, "*"}},
       304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest(c.method, "/");
    // Fields go in as the row lists them. Some rows put the condition that is evaluated later
    // first, to show that the order in the request does not matter: with If-Modified-Since at and
    // then If-Unmodified-Since before, the second fails and gives 412, although the first alone
    // would give 304.
    for (const auto& [field, value] : c.fields) req.set(field, value);
    webContext ctx(req);
    ctx.file(dir.file("page.html"));
    EXPECT_EQ(ctx.Response.result_int(), c.status);
    EXPECT_EQ(ctx.Response.body().empty(), c.status != 200);
    // Last-Modified is required on 200 and 304, where the client needs it to keep its copy up to
    // date; for 412 it is left open.
    if (c.status != 412) {
      EXPECT_EQ(ctx.Response[http::field::last_modified], at);
    }
    if (c.status != 200) {
      EXPECT_EQ(ctx.Response.find(http::field::content_type), ctx.Response.end());
    }
  }
}

}  // namespace
