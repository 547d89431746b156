#include "tests/interface/web_fixture.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include <zlib.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/config/config.h"
#include "server/interface/login.h"
#include "server/interface/session.h"
#include "server/interface/webserver.h"

namespace asio = boost::asio;

void webFixture::SetUp() {
  savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("server/templates");
  std::ofstream("server/templates/head.html") << pageText;
  std::ofstream("server/templates/login.html") << loginPageText;
  {
    stateHold hold;
    configChanged();
    config = configMain{};
    config.Admins.emplace("admin", configAdmin{"admin", std::string("$2a$04$unused")});
    config.Secret = "web-fixture-secret";
  }
  // The names these tests send as Host; any other name is refused as the server's would be.
  ::setenv("SENSORGATE_WEB_HOSTS", "a,b,h,x,gate,other,gate.example", 1);
  auto bound = startInterface(io.get_executor(), "127.0.0.1:0");
  ::unsetenv("SENSORGATE_WEB_HOSTS");
  ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::endpoint>(bound))
      << std::get<std::string>(bound);
  port = std::get<asio::ip::tcp::endpoint>(bound).port();
  for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
}

namespace {

// Returns once every job queued on the password pools so far has finished: each pool thread takes
// one waiter, and all of them meet only when no older job still runs.
void drainPasswordPool() {
  const std::pair<asio::thread_pool*, int> pools[] = {{&passwordPool(), 2},
                                                      {&trustedPasswordPool(), 1}};
  constexpr int poolThreads = 3;
  std::mutex lock;
  std::condition_variable met;
  int arrived = 0;
  std::vector<std::future<void>> waiters;
  for (auto [pool, threads] : pools) {
    for (int i = 0; i < threads; ++i) {
      auto waiter = std::make_shared<std::packaged_task<void()>>([&] {
        std::unique_lock hold(lock);
        ++arrived;
        met.notify_all();
        met.wait(hold, [&] { return arrived == poolThreads; });
      });
      waiters.push_back(waiter->get_future());
      asio::post(*pool, [waiter] { (*waiter)(); });
    }
  }
  for (auto& w : waiters) w.wait();
}

}  // namespace

// A password check still on the pool would hand its answer to this io_context after it is gone:
// let the pool finish and the answers land first.
void webFixture::TearDown() {
  drainPasswordPool();
  std::promise<void> landed;
  asio::post(io, [&landed] { landed.set_value(); });
  landed.get_future().wait();
  io.stop();
  for (auto& t : runners) t.join();
  std::filesystem::current_path(savedCwd);
}

std::string webFixture::loginCookie(const std::string& username) const {
  webSession session;
  session.Values["authorised"] = true;
  session.Values["username"] = username;
  sessionStore store{"web-fixture-secret"};
  session.Values[std::string(sessionFingerprintName)] = sessionFingerprint(store, "$2a$04$unused");
  std::string value;
  // A true result means that encoding failed, and the caller gets an empty string instead of a
  // header line.
  if (encodeSessionCookie(store, session, std::time(nullptr), value)) return {};
  return "Cookie: session=" + value;
}

wireAnswer readAnswer(int fd, bool head) {
  wireAnswer out;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // An answer to HEAD may announce a length without sending a body; without skip the parser would
  // wait for those bytes.
  parser.skip(head);
  std::string pending;
  for (;;) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      auto used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return out;
      if (parser.is_done()) break;
      // put may stop before the end of the data, for instance after the header, so the rest is
      // offered again before more is read. Without progress the loop reads on instead of spinning.
      if (used > 0 && !pending.empty()) continue;
    }
    auto more = readSome(fd);
    if (!more) return out;
    // An empty read is taken as the end of the connection, which is what completes a body sent
    // without a length.
    if (more->empty()) {
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return out;
      break;
    }
    pending += *more;
  }
  out.Response = parser.release();
  out.Read = true;
  return out;
}

wireAnswer webFixture::exchange(std::string_view raw, bool head) {
  auto fd = connectTcp("127.0.0.1", port);
  if (!fd || !sendAll(fd.get(), raw)) return {};
  return readAnswer(fd.get(), head);
}

wireAnswer webFixture::request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  return exchange(raw, method == "HEAD");
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return {};
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char chunk[4096];
  int rc = Z_OK;
  // Each round yields up to 4096 bytes, so 300000 bytes take at least 74. Damaged or cut-off input
  // ends the loop with another code than Z_STREAM_END and gives an empty string.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}
