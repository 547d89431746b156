/*
 * Runs web handlers inside the test process, without a socket, against the global server state and
 * a temporary working directory. SetUp enters that directory, fills config and store and saves
 * config.json; TearDown restores the password cost and the old directory. call turns a
 * handlerRequest into a web context, has runHandler finish it on another thread and copies the
 * response out. loginCookie signs with the same store that call gives the handler.
 */
#include "tests/interface/admin_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "server/config/password.h"
#include "server/server/eventlog.h"

namespace asio = boost::asio;

boost::json::value handlerAnswer::json() const {
  return boost::json::parse(Body);
}

void runHandler(const webHandler& handler, webContext& ctx) {
  asio::io_context io;
  // Without the guard, run() could find no work and return before co_spawn posts the coroutine,
  // and get() would wait forever.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto done = asio::co_spawn(io, handler(ctx), asio::use_future);
  try {
    done.get();
  } catch (...) {
    // The thread is joined before the handler's exception leaves, since destroying a joinable
    // std::thread calls std::terminate.
    guard.reset();
    runner.join();
    throw;
  }
  guard.reset();
  runner.join();
}

void adminFixture::SetUp() {
  savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The path is relative, so the directory change must come first.
  std::filesystem::create_directories("server/templates");
  std::ofstream("server/templates/login.html") << "<p>login page</p>";

  savedCost = passwordCost;
  // 4 is the lowest cost bcrypt accepts, which keeps hashing quick.
  passwordCost = 4;
  stateHold hold;
  configChanged();
  config = configMain{};
  for (auto [name, password] : {std::pair{"admin", "adminpw"}, std::pair{"bob", "bobpw"}}) {
    configAdmin account{name, std::nullopt};
    ASSERT_FALSE(newPassword(account, password));
    config.Admins.emplace(name, account);
  }
  config.Secret = "fixture-secret-0123456789";
  store.Key = config.Secret;
  initServerLogs();
  ASSERT_FALSE(saveConfig());
}

void adminFixture::TearDown() {
  passwordCost = savedCost;
  std::filesystem::current_path(savedCwd);
}

handlerAnswer adminFixture::call(const webHandler& handler, const handlerRequest& request,
                                 bool guarded) {
  http::request<http::string_body> req{request.Method, request.Target, 11};
  req.set(http::field::host, "127.0.0.1:9080");
  if (request.Method == http::verb::post) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = request.Form;
    // Derives Content-Length from the body, so it must follow the assignment.
    req.prepare_payload();
  }
  // insert adds one more field per cookie; set replaces, so Headers can override Host or
  // Content-Type.
  for (const auto& cookie : request.Cookies) req.insert(http::field::cookie, cookie);
  for (const auto& [field, value] : request.Headers) req.set(field, value);

  webContext ctx(req);
  ctx.Sessions = &store;
  ctx.Logger = &logger;
  ctx.Params = request.Params;
  auto chain = [&handler, guarded](webContext& c) -> asio::awaitable<void> {
    if (guarded) {
      co_await requireLogin(c);
      // requireLogin has answered already, so the handler must not run.
      if (c.Started) co_return;
    }
    co_await handler(c);
  };
  runHandler(chain, ctx);

  handlerAnswer answer;
  answer.Status = static_cast<int>(ctx.Response.result_int());
  answer.Body = ctx.Response.body();
  answer.ContentType = ctx.Response[http::field::content_type];
  answer.Location = ctx.Response[http::field::location];
  for (const auto& field : ctx.Response)
    if (field.name() == http::field::set_cookie) answer.SetCookies.emplace_back(field.value());
  return answer;
}

std::string adminFixture::loginCookie(std::string_view username, bool authorised) {
  webSession session;
  session.Values["username"] = std::string(username);
  session.Values["authorised"] = authorised;
  {
    // Bound to the account's password as it is now, as a login binds it.
    std::lock_guard lock(stateLock);
    // An unknown account or one without a hash gets a cookie without a fingerprint.
    auto account = config.Admins.find(std::string(username));
    if (account != config.Admins.end() && account->second.Hash)
      session.Values[std::string(sessionFingerprintName)] =
          sessionFingerprint(store, *account->second.Hash);
  }
  std::string value;
  EXPECT_FALSE(encodeSessionCookie(store, session, std::time(nullptr), value));
  return "session=" + value;
}

std::string adminFixture::configText() const {
  std::ifstream in(dir.file("config.json"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
