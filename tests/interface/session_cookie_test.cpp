#include <ctime>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/interface/context.h"
#include "server/interface/session.h"
#include "server/utils/encoding.h"
#include "server/utils/timefmt.h"
#include "tests/support/process.h"

namespace {

// Shared by many tests, so none of them may revoke a session in it. The revocation test makes a
// store of its own.
const sessionStore store{"cookie-test-key"};
constexpr std::int64_t now = 1700000000;

webSession loggedIn(std::string name = "admin") {
  webSession session;
  session.Values["username"] = std::move(name);
  session.Values["authorised"] = true;
  return session;
}

std::string encode(const webSession& session, std::int64_t at, const sessionStore& s = store) {
  std::string value;
  // The result is an optional error: empty means success.
  auto err = encodeSessionCookie(s, session, at, value);
  EXPECT_FALSE(err) << *err;
  return value;
}

// Signs T and P the way the cookie layout says, independently of the code under test.
std::string forge(std::string_view timestamp, std::string_view payload,
                  std::string_view key = store.Key) {
  // The signed message starts with "session|", which the cookie itself does not carry. Leaving it
  // out here would give a MAC that the decoder rejects.
  std::string message = "session|" + std::string(timestamp) + "|" + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLength);
  // The MAC goes in as raw bytes, 32 for SHA-256, and the whole of timestamp, payload and MAC is
  // then encoded once more.
  return base64UrlEncode(std::string(timestamp) + "|" + std::string(payload) + "|" +
                         std::string(reinterpret_cast<char*>(mac), macLength));
}

// The P part of a cookie made by the code under test.
std::string payloadOf(const std::string& cookie) {
  // Dereferences the decoded value unchecked, so it is meant for well-formed cookies only.
  std::string raw = *base64UrlDecode(cookie);
  auto first = raw.find('|');
  auto second = raw.find('|', first + 1);
  return raw.substr(first + 1, second - first - 1);
}

std::string flipCharacter(std::string value, std::size_t at) {
  // The result differs from the input whatever stood there: an 'A' becomes 'B', anything else
  // becomes 'A'.
  value[at] = value[at] == 'A' ? 'B' : 'A';
  return value;
}

TEST(SessionCookie, ChecksOnReading) {
  const std::string good = encode(loggedIn(), now);
  const std::string payload = payloadOf(good);
  struct row {
    const char* name;
    std::function<std::string()> value;
    bool accepted;
  };
  const row rows[] = {
      {"as written", [&] { return good; }, true},
      {"character changed at the start", [&] { return flipCharacter(good, 0); }, false},
      {"character changed in the middle", [&] { return flipCharacter(good, good.size() / 2); },
       false},
      {"signed with another key", [&] { return encode(loggedIn(), now, {"other-key"}); }, false},
      {"exactly as old as the limit", [&] { return encode(loggedIn(), now - 2592000); }, true},
      {"one second past the limit", [&] { return encode(loggedIn(), now - 2592001); }, false},
      {"stamped in the future", [&] { return encode(loggedIn(), now + std::int64_t{86400} * 365); },
       true},
      {"not base64", [&] { return std::string("not*base64!"); }, false},
      {"truncated base64", [&] { return good.substr(0, good.size() - 1); }, false},
      {"two parts only", [&] { return base64UrlEncode(std::to_string(now) + "|" + payload); },
       false},
      {"empty", [] { return std::string(); }, false},
      {"timestamp not decimal", [&] { return forge("17e8", payload); }, false},
      {"timestamp with a plus sign", [&] { return forge("+1700000000", payload); }, false},
      {"timestamp beyond 64 bits", [&] { return forge("99999999999999999999", payload); }, false},
      {"payload not base64", [&] { return forge(std::to_string(now), "%%%"); }, false},
      {"payload that is no value map",
       [&] { return forge(std::to_string(now), base64UrlEncode("\x01garbage")); }, false},
      {"forged with the right key", [&] { return forge(std::to_string(now), payload); }, true},
  };
  for (const auto& r : rows) {
    auto session = decodeSessionCookie(store, r.value(), now);
    EXPECT_EQ(session.has_value(), r.accepted) << r.name;
    if (session && r.accepted) {
      EXPECT_EQ(session->Values, loggedIn().Values) << r.name;
    }
  }
}

TEST(SessionCookie, LengthLimitAppliesToTheWholeValue) {
  const std::string payload = payloadOf(encode(loggedIn(), now));
  // Leading zeros lengthen the signed timestamp without changing its value, so only the
  // length differs between the two cookies.
  std::string longest, tooLong;
  // Base64 turns 3072 bytes into 4096 characters, and one more byte goes beyond that. Adding a
  // zero at a time therefore leaves the last cookie within the limit in longest and the first one
  // over it in tooLong.
  for (std::size_t zeros = 0; zeros < 4096 && tooLong.empty(); ++zeros) {
    std::string value = forge(std::string(zeros, '0') + std::to_string(now), payload);
    if (value.size() <= sessionCookieLimit)
      longest = value;
    else
      tooLong = value;
  }
  // Pins the limit to a number, since the loop above compares with the constant and would follow
  // it if it changed.
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_TRUE(decodeSessionCookie(store, longest, now));
  EXPECT_FALSE(decodeSessionCookie(store, tooLong, now));

  std::string value;
  // The name is base64 encoded twice, as part of the payload and again with the whole cookie, so
  // it grows by about 16/9: 3000 characters become some 5333, over 4096, while 2000 become some
  // 3556 and leave room for the rest.
  EXPECT_TRUE(encodeSessionCookie(store, loggedIn(std::string(3000, 'u')), now, value));
  EXPECT_EQ(value, "") << "a refused session leaves the value alone";
  EXPECT_FALSE(encodeSessionCookie(store, loggedIn(std::string(2000, 'u')), now, value));
}

TEST(SessionCookie, ValuesComeBackExactly) {
  webSession session;
  session.Values["plain"] = std::string("bob");
  session.Values["empty"] = std::string();
  // The explicit length keeps the zero byte and the "c" after it; without it the string would end
  // at the zero. The bars check that the cookie's own separator may occur in a value.
  session.Values["bars and nul"] = std::string("a|b|\0c", 6);
  session.Values["not utf-8"] = std::string("\xff\xfe");
  session.Values["true"] = true;
  session.Values["false"] = false;
  // Must come back as text and not as a boolean, which the comparison of the value maps tells
  // apart.
  session.Values["true as text"] = std::string("true");
  session.Values[""] = std::string("unnamed");
  auto decoded = decodeSessionCookie(store, encode(session, now), now);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Values, session.Values);
  // A session read back starts with the store's defaults, whatever it was saved with.
  EXPECT_EQ(decoded->Options.Path, "/");
  EXPECT_EQ(decoded->Options.MaxAge, 2592000);
  EXPECT_FALSE(decoded->Options.HttpOnly);
}

TEST(SessionCookie, SignatureMayHoldTheBarByte) {
  // Only the first two bars separate the parts; find a stamp whose MAC holds a bar.
  int found = 0;
  // A MAC of 32 bytes holds a given byte value in about 12% of cases, so 2000 stamps are ample to
  // find three. Key, name and stamps are fixed, which makes the outcome the same on every run.
  for (std::int64_t t = now; t < now + 2000 && found < 3; ++t) {
    std::string value = encode(loggedIn(), t);
    std::string raw = *base64UrlDecode(value);
    auto second = raw.find('|', raw.find('|') + 1);
    // The payload is base64 and has no bars, so any bar after the second one lies in the MAC.
    if (raw.find('|', second + 1) == std::string::npos) continue;
    ++found;
    EXPECT_TRUE(decodeSessionCookie(store, value, t)) << "stamp " << t;
  }
  EXPECT_EQ(found, 3);
}

TEST(SessionCookie, EmptyKeyNeitherSignsNorReads) {
  const sessionStore keyless{""};
  std::string value;
  EXPECT_TRUE(encodeSessionCookie(keyless, loggedIn(), now, value));
  EXPECT_FALSE(decodeSessionCookie(keyless, forge(std::to_string(now), "AA==", ""), now));
}

TEST(SessionCookie, ValueIsReadableButNotEncrypted) {
  std::string raw = *base64UrlDecode(encode(loggedIn("carol"), now));
  // Finding the stamp at position 0 means that the decoded cookie begins with it.
  EXPECT_EQ(raw.rfind(std::to_string(now) + "|", 0), 0u);
  // The payload is encoded separately inside the cookie, so the name shows up after a second
  // decoding.
  EXPECT_NE(base64UrlDecode(payloadOf(encode(loggedIn("carol"), now)))->find("carol"),
            std::string::npos);
}

// Holds a request together with the context made from it; the request is declared first and so
// outlives the context. Headers go into the request before make() is called. A second make()
// destroys the earlier context, and references to it end there.
struct contextFixture {
  http::request<http::string_body> request{http::verb::get, "/", 11};
  std::optional<webContext> ctx;
  webContext& make(const sessionStore* s = &store) {
    ctx.emplace(request);
    ctx->Sessions = s;
    return *ctx;
  }
};

TEST(SessionHeader, SetCookieCarriesTheOptions) {
  struct row {
    const char* name;
    sessionOptions options;
    std::string pattern;
    int maxAge;
  };
  // The options are path, maximum age and HttpOnly. Seven days are 604800 seconds, and the
  // defaults give 30 days without HttpOnly. An age of 0 leaves out both Expires and Max-Age.
  const row rows[] = {
      {"login",
       {"/", 604800, true},
       "session=[A-Za-z0-9_=-]+; Path=/; Expires=([^;]+); Max-Age=604800; HttpOnly",
       604800},
      {"defaults",
       {},
       "session=[A-Za-z0-9_=-]+; Path=/; Expires=([^;]+); Max-Age=2592000",
       2592000},
      {"no max age", {"/x", 0, false}, "session=[A-Za-z0-9_=-]+; Path=/x", 0},
  };
  for (const auto& r : rows) {
    contextFixture f;
    webContext& ctx = f.make();
    webSession session = loggedIn();
    session.Options = r.options;
    // The clock is read on both sides of the save, so that a second ticking over in between does
    // not fail the test.
    std::int64_t before = std::time(nullptr);
    ASSERT_FALSE(saveSession(ctx, session)) << r.name;
    std::int64_t after = std::time(nullptr);
    std::string header(ctx.Response[http::field::set_cookie]);
    std::smatch m;
    // The pattern must match the whole header, so an extra attribute fails as well. The match
    // refers into the header string, which therefore has to be a named variable.
    ASSERT_TRUE(std::regex_match(header, m, std::regex(r.pattern))) << r.name << ": " << header;
    if (r.maxAge > 0) {
      auto expires = parseHTTPDate(m[1].str());
      ASSERT_TRUE(expires) << r.name;
      EXPECT_GE(*expires, before + r.maxAge) << r.name;
      EXPECT_LE(*expires, after + r.maxAge) << r.name;
    }
    EXPECT_EQ(header.find("Secure"), std::string::npos);
    EXPECT_EQ(header.find("Domain"), std::string::npos);
    EXPECT_EQ(header.find("SameSite"), std::string::npos);
  }
}

TEST(SessionHeader, SaveFailsWithoutAKeyAndWritesNoCookie) {
  const sessionStore keyless{""};
  contextFixture f;
  webContext& ctx = f.make(&keyless);
  EXPECT_TRUE(saveSession(ctx, loggedIn()));
  EXPECT_EQ(ctx.Response.find(http::field::set_cookie), ctx.Response.end());
}

TEST(SessionLookup, FindsTheCookieAmongOthers) {
  const std::string good = encode(loggedIn("bob"), std::time(nullptr));
  // Well formed but signed with another key, so the lookup has to pass over it and go on to the
  // next cookie of that name.
  const std::string stale = encode(loggedIn("old"), std::time(nullptr), {"previous-key"});
  struct row {
    const char* name;
    std::vector<std::string> headers;
    std::optional<std::string> user;
  };
  const row rows[] = {
      {"alone", {"session=" + good}, "bob"},
      {"among other cookies", {"a=1; session=" + good + "; b=2"}, "bob"},
      {"quoted", {"session=\"" + good + "\""}, "bob"},
      {"after a stale one, same header", {"session=" + stale + "; session=" + good}, "bob"},
      {"in a second Cookie header", {"x=y", "session=" + stale, "session=" + good}, "bob"},
      {"only a stale one", {"session=" + stale}, std::nullopt},
      {"under another name", {"sessions=" + good}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& r : rows) {
    contextFixture f;
    // Inserting adds one more Cookie field each time, where set would replace the previous one and
    // lose the case with several headers.
    for (const auto& h : r.headers) f.request.insert(http::field::cookie, h);
    webContext& ctx = f.make();
    webSession& first = lookupSession(ctx);
    EXPECT_EQ(sessionUsername(first), r.user) << r.name;
    EXPECT_EQ(sessionAuthorised(first), r.user.has_value()) << r.name;
    // Changes the session through the reference; the next lookup must return the same object, so
    // that everything handling one request sees the change.
    first.Values["marker"] = true;
    EXPECT_EQ(&lookupSession(ctx), &first) << r.name;
  }
}

TEST(SessionLookup, AuthorisedOnlyWhenTrueBoolean) {
  struct row {
    const char* name;
    std::optional<sessionValue> value;
    bool authorised;
  };
  // The type counts as well as the value: the text "true" does not authorise.
  const row rows[] = {
      {"true", sessionValue(true), true},
      {"false", sessionValue(false), false},
      {"text true", sessionValue(std::string("true")), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& r : rows) {
    webSession session;
    if (r.value) session.Values["authorised"] = *r.value;
    EXPECT_EQ(sessionAuthorised(session), r.authorised) << r.name;
  }
}

TEST(SessionRevocation, LoggedOutCookieIsRefusedUntilItWouldExpire) {
  const sessionStore own{"revocation-test-key"};
  const std::string loggedOut = encode(loggedIn(), now, own);
  // Made at the same second as the revoked cookie but with another name, and so with another
  // signature. It must stay usable.
  const std::string other = encode(loggedIn("bob"), now, own);
  auto session = decodeSessionCookie(own, loggedOut, now);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Stamp, now);
  // The size of a SHA-256 MAC.
  EXPECT_EQ(session->Signature.size(), 32u);

  revokeSession(own, *session);
  EXPECT_FALSE(decodeSessionCookie(own, loggedOut, now + 1));
  // The entry has to last as long as the cookie could be accepted by age; dropped earlier, it
  // would let the logged-out cookie back in.
  EXPECT_FALSE(decodeSessionCookie(own, loggedOut, now + sessionMaxAge));
  EXPECT_TRUE(decodeSessionCookie(own, other, now + 1));
  // A store with a list of its own, in memory only, knows nothing of it.
  EXPECT_TRUE(decodeSessionCookie(sessionStore{"revocation-test-key"}, loggedOut, now + 1));
  // A fresh session has no cookie to refuse.
  revokeSession(own, webSession{});
  // One entry for the real cookie and none for the fresh session.
  EXPECT_EQ(own.Revoked->size(), 1u);
}

// Each entry has a key and an expiry, and the list takes three. "b" goes in before "c" but expires
// after it, so the checks tell eviction by expiry from eviction by age: at now + 25 "c" is gone
// (it ended at 20) while the older "b" lasts until 30.
TEST(SessionRevocation, TheListIsBounded) {
  revokedSessions list(3);
  list.add("a", now + 10, now);
  list.add("b", now + 30, now);
  list.add("c", now + 20, now);
  list.add("d", now + 40, now);  // full: "a" expires first and is forgotten
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(list.contains("a", now));
  for (const char* kept : {"b", "c", "d"}) EXPECT_TRUE(list.contains(kept, now)) << kept;
  list.add("e", now + 50, now + 25);  // "c" has expired by then and makes room
  EXPECT_FALSE(list.contains("c", now + 25));
  EXPECT_TRUE(list.contains("b", now + 25));
  EXPECT_FALSE(list.contains("b", now + 31));
}

TEST(SessionFingerprint, EightBytesOfTheHashSignedWithTheKey) {
  const std::string hash = "$2a$04$abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), store.Key.data(), static_cast<int>(store.Key.size()),
       reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), mac, &macLength);
  // Eight bytes of the MAC give 16 hex digits.
  EXPECT_EQ(sessionFingerprint(store, hash),
            hexEncode(std::string_view(reinterpret_cast<char*>(mac), 8)));
  // Any change to the stored hash changes the fingerprint, which is how a session made with an
  // earlier password can be told from a current one.
  EXPECT_NE(sessionFingerprint(store, hash), sessionFingerprint(store, hash + "x"));
  EXPECT_NE(sessionFingerprint(store, hash), sessionFingerprint(sessionStore{"other"}, hash));
  EXPECT_EQ(sessionFingerprint(sessionStore{""}, hash), "");
}

// A logout refuses the login, not only the one cookie: every cookie signed for it goes, and no
// later login can be signed into it.
TEST(SessionRevocation, ALogoutRefusesEveryCookieOfItsLogin) {
  const sessionStore own{"revocation-test-key"};
  webSession first = loggedIn();
  first.Values[std::string(sessionLoginName)] = std::string("first-login");
  webSession second = loggedIn();
  second.Values[std::string(sessionLoginName)] = std::string("second-login");
  const std::string early = encode(first, now, own);
  const std::string renewed = encode(first, now + 60, own);
  const std::string other = encode(second, now, own);  // same account, same second
  ASSERT_NE(early, other);
  auto session = decodeSessionCookie(own, early, now);
  ASSERT_TRUE(session);
  EXPECT_FALSE(revokeSession(own, *session));
  EXPECT_FALSE(decodeSessionCookie(own, early, now + 61));
  EXPECT_FALSE(decodeSessionCookie(own, renewed, now + 61));
  EXPECT_TRUE(decodeSessionCookie(own, other, now + 61));
}

// The list is kept in a file beside config.json, so that a restart refuses what was logged out
// before it; entries that have expired, and lines cut short, are left behind when it is read.
TEST(SessionRevocation, TheListOutlivesTheProcessInItsFile) {
  tempDir dir;
  const std::string file = dir.file("sessions.revoked");
  {
    revokedSessions list(100, file);
    EXPECT_FALSE(list.load(now));  // no file yet: nothing to read
    EXPECT_FALSE(list.add("login:a", now + 100, now));
    EXPECT_FALSE(list.add("login:b", now + 10, now));
  }
  { std::ofstream(file, std::ios::app) << "garbage\n" << now + 500 << " login:cut"; }
  revokedSessions restarted(100, file);
  EXPECT_FALSE(restarted.load(now + 20));
  EXPECT_TRUE(restarted.contains("login:a", now + 20));
  EXPECT_FALSE(restarted.contains("login:b", now + 20));  // expired
  EXPECT_FALSE(restarted.contains("login:cut", now + 20));
  EXPECT_EQ(restarted.size(), 1u);

  // Each add appends a line; once most lines are dead the file is written afresh.
  for (int i = 0; i < 300; ++i)
    EXPECT_FALSE(restarted.add("login:n" + std::to_string(i), now + 1000 + i, now + 25));
  EXPECT_EQ(restarted.size(), 100u);
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_LE(lines, 2 * restarted.size() + 65);
  revokedSessions again(100, file);
  EXPECT_FALSE(again.load(now + 25));
  EXPECT_EQ(again.size(), 100u);
  EXPECT_TRUE(again.contains("login:n299", now + 25));
  EXPECT_FALSE(again.contains("login:n0", now + 25));

  revokedSessions unwritable(100, dir.file("missing/sessions.revoked"));
  EXPECT_TRUE(unwritable.add("login:c", now + 100, now));
  EXPECT_TRUE(unwritable.contains("login:c", now));  // refused in memory all the same
}

TEST(DeviceToken, SignedForItsOwnCookieAndKeptAYear) {
  const deviceToken token{"admin", "nonce-1", 0};
  std::string value;
  ASSERT_FALSE(encodeDeviceToken(store, token, now, value));
  auto back = decodeDeviceToken(store, value, now + deviceMaxAge);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "admin");
  EXPECT_EQ(back->Nonce, "nonce-1");
  EXPECT_EQ(back->Stamp, now);
  EXPECT_FALSE(decodeDeviceToken(store, value, now + deviceMaxAge + 1));
  EXPECT_FALSE(decodeDeviceToken(sessionStore{"other-key"}, value, now));
  EXPECT_FALSE(decodeDeviceToken(store, flipCharacter(value, 10), now));
  // The cookie's name is signed: neither cookie passes for the other.
  EXPECT_FALSE(decodeSessionCookie(store, value, now));
  EXPECT_FALSE(decodeDeviceToken(store, encode(loggedIn(), now), now));

  http::request<http::string_body> raw{http::verb::post, "/login", 11};
  raw.insert(http::field::cookie, "session=x; device=" + flipCharacter(value, 10));
  raw.insert(http::field::cookie, "device=" + value);
  webRequest request(raw);
  auto found = requestDeviceToken(store, request, now);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Nonce, "nonce-1");
}

}  // namespace
