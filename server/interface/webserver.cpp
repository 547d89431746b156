#include "server/interface/webserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "server/config/config.h"
#include "server/interface/compress.h"
#include "server/interface/context.h"
#include "server/interface/forms.h"
#include "server/interface/login.h"
#include "server/interface/request.h"
#include "server/interface/router.h"
#include "server/interface/webmetrics.h"
#include "server/interface/webwatch.h"
#include "server/utils/console.h"
#include "server/utils/errors.h"
#include "server/utils/limits.h"
#include "server/utils/listener.h"
#include "server/utils/loops.h"
#include "server/utils/memorybudget.h"
#include "server/utils/reactorrecords.h"
#include "server/utils/shutdown.h"
#include "server/utils/text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view webVersion = "0.1.0";
constexpr std::size_t readChunk = std::size_t{64} * 1024;
constexpr std::size_t firstRead = 4096;

struct webServer {
  webRouter Routes;
  sessionStore Sessions;
  webHostNames Hosts;
  webLogger Logger;
  webWatch Watch{processLimits(), webPlacesFor(processDescriptorBudget().Web),
                 processMemoryBudget()};
};

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::shared_ptr<webServer> buildServer() {
  auto server = std::make_shared<webServer>();
  server->Routes = interfaceRoutes();
  const char* hosts = std::getenv("SENSORGATE_WEB_HOSTS");
  server->Hosts = webHostNamesFrom(hosts ? hosts : "", machineName());
  server->Sessions.Revoked = std::make_shared<revokedSessions>(10000, revokedSessionsFile);
  errCheck(server->Sessions.Revoked->load(static_cast<std::int64_t>(std::time(nullptr))),
           "Failed to read the logged-out sessions");
  stateHold hold;
  server->Sessions.Key = config.Secret;
  return server;
}

// Best effort: the results of the options are ignored, and the connection works without them. A
// peer silent for 180 seconds gets a first probe, then another every 180 seconds while it does not
// answer.
void setKeepAlive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 180;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// What came of reading a request: a whole message, a quiet end of the connection, or the status
// the HTTP layer answers before closing.
enum class readOutcome { request, closed, refused };

struct readResult {
  readOutcome Outcome = readOutcome::closed;
  int Status = 0;
};

int statusForParseError(const webRequestParser& parser, const error_code& ec) {
  if (parser.refusal()) return parser.refusal();
  if (ec == beast::http::error::header_limit) return 431;
  if (ec == beast::http::error::body_limit) return 413;
  return 400;
}

// How much to read next: as much as the buffer has free, and when it is full, as much again as
// it holds (between firstRead and readChunk), never past its largest size. A connection's buffer
// so grows with what it is sent, and one that sends a few bytes holds a few KiB.
std::size_t nextReadSize(const beast::flat_buffer& buffer) {
  const std::size_t free = buffer.capacity() - buffer.size();
  const std::size_t want = std::clamp(std::max(free, buffer.size()), firstRead, readChunk);
  return std::min(want, buffer.max_size() - buffer.size());
}

// What the connection holds for the request now: its buffer and the parts parsed so far.
std::size_t heldFor(const beast::flat_buffer& buffer, webRequestParser& parser) {
  return buffer.capacity() + parser.get().heldBytes();
}

asio::awaitable<readResult> readRequest(const webServer& server, tcp::socket& socket,
                                        beast::flat_buffer& buffer, webRequestParser& parser,
                                        webWatch::entry& watched) {
  bool headerSeen = false;
  bool startSeen = false;
  std::size_t received = buffer.size();
  for (;;) {
    if (buffer.size() > 0 && !startSeen) {
      auto* bytes = static_cast<char*>(buffer.data().data());
      const requestStart start = examineRequestStart({bytes, buffer.size()});
      buffer.consume(start.Skip);
      if (start.LineComplete) {
        startSeen = true;
        if (start.Status) co_return readResult{readOutcome::refused, start.Status};
        if (start.MinorAt != std::string_view::npos)
          static_cast<char*>(buffer.data().data())[start.MinorAt] = '1';
      }
    }
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      // The limits keep the request's containers far below what they can hold; should one throw
      // all the same, the request is refused as too large instead of ending the connection.
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return readResult{readOutcome::refused, 431};
      }
      buffer.consume(used);
      if (ec && ec != beast::http::error::need_more)
        co_return readResult{readOutcome::refused, statusForParseError(parser, ec)};
      if (parser.is_done()) co_return readResult{readOutcome::request, 0};
      if (parser.is_header_done() && !headerSeen) {
        headerSeen = true;
        const auto& head = parser.get();
        // Who a connection is counts from its first request: a browser sends the same cookies
        // with every request, and the cap is done with it once it has a place.
        if (watched.unidentified() && !watched.identified(isTrustedBrowser(server.Sessions, head)))
          co_return readResult{readOutcome::refused, 503};
        if (head.version() >= 11 && iequals(head[http::field::expect], "100-continue")) {
          static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(proceed),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return readResult{};
        }
      }
      if (used > 0 && !ec && buffer.size() > 0) continue;
    }
    const std::size_t size = nextReadSize(buffer);
    // The header limit ends a header before the buffer is full; this is only the last guard.
    if (size == 0) co_return readResult{readOutcome::refused, 431};
    // Charged with the room made for the read, before the read fills it.
    auto room = buffer.prepare(size);
    if (!watched.reading(received, parser.is_header_done(), heldFor(buffer, parser)))
      co_return readResult{readOutcome::refused, 400};
    error_code ec;
    auto n = co_await socket.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (!parser.got_some() && buffer.size() == 0) co_return readResult{};
      parser.put_eof(ec);
      if (!ec && parser.is_done()) co_return readResult{readOutcome::request, 0};
      co_return readResult{readOutcome::refused, 400};
    }
    if (ec) co_return readResult{};
    buffer.commit(n);
    received += n;
  }
}

boost::asio::awaitable<void> notFoundAnswer(webContext&, int status) {
  throw httpError(status);
  // Never reached, but its presence makes the function a coroutine, so the throw surfaces at the
  // co_await in runRoute.
  co_return;
}

asio::awaitable<void> runRoute(const webServer& server, webContext& ctx) {
  auto match = matchRoute(server.Routes, ctx.Request.method_string(), ctx.Path);
  if (match.Status != 0) {
    co_await notFoundAnswer(ctx, match.Status);
    co_return;
  }
  ctx.Params = std::move(match.Params);
  const webRoute& route = *match.Route;
  if (route.Guard != routeGuard::none && refuseCrossSite(ctx, route.ChangesState)) co_return;
  if (route.Guard == routeGuard::login) {
    co_await requireLogin(ctx);
    if (ctx.Started) co_return;
  }
  co_await route.Handler(ctx);
}

// Only an httpError with a status from 400 to 599 keeps its status; httpError(302) or another
// exception becomes a 500 with a fixed text, so its cause does not reach the client.
void answerFailure(webContext& ctx, std::exception_ptr failure) {
  int status = 500;
  std::string_view text = "Internal Server Error";
  try {
    std::rethrow_exception(failure);
  } catch (const httpError& e) {
    if (e.status == 404) {
      status = 404;
      text = "Not Found";
    } else if (e.status == 405) {
      status = 405;
      text = "Method Not Allowed";
    } else if (e.status >= 400 && e.status <= 599) {
      status = e.status;
      text = http::obsolete_reason(static_cast<http::status>(e.status));
    }
  } catch (...) {
  }
  if (ctx.Started) return;
  if (ctx.Request.method() == http::verb::head) {
    ctx.status(status);
    return;
  }
  boost::json::object body;
  body["message"] = text;
  ctx.json(status, body);
}

// The slash keeps the prefix exact: /admin and /admin/boards match, /administrator does not.
bool isPrivatePath(std::string_view path) {
  return path == "/admin" || path.starts_with("/admin/") || path == "/login";
}

bool statusHasBody(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// Carries the response out of handleRequest, whose context ends with the call. ErrorAnswer is true
// when the route threw, even if a response it had already started was kept.
struct answer {
  http::response<http::string_body> Response;
  bool ErrorAnswer = false;
};

// Runs the layers and the route for one request. Failures the handler contract covers become
// error answers; anything else (allocation failure, a non-standard exception, a fault while
// building the answer) propagates to the connection, which closes without an answer.
asio::awaitable<answer> handleRequest(const webServer& server, const webRequest& request,
                                      std::string decodedPath, const std::string& remoteAddress,
                                      webWatch::entry& watched) {
  webContext ctx(request);
  ctx.RemoteAddress = remoteAddress;
  ctx.WhenClosed = [&watched](std::function<void()> stop) { watched.onClosed(std::move(stop)); };
  ctx.Path = std::move(decodedPath);
  ctx.Logger = const_cast<webLogger*>(&server.Logger);
  ctx.Response.version(request.version());

  auto acceptEncoding = request.find(http::field::accept_encoding);
  const bool gzip = acceptEncoding != request.end() && acceptsGzip(acceptEncoding->value());

  ctx.Sessions = &server.Sessions;

  std::exception_ptr failure;
  try {
    co_await runRoute(server, ctx);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Only a body the handler wrote is compressed: an error answer goes out plain.
  const bool handlerWroteBody = !ctx.Response.body().empty();
  if (failure) answerFailure(ctx, failure);
  if (!ctx.Started) ctx.status(200);

  auto& res = ctx.Response;
  // The administration's answers (and the login page) name accounts and carry board keys: no
  // cache keeps them.
  if (isPrivatePath(ctx.Path)) res.set(http::field::cache_control, "no-store");
  // A kept answer's stream came compressed already (webContext::jsonKept).
  const bool packed = res.find(http::field::content_encoding) != res.end();
  if (gzip && handlerWroteBody && !packed && statusHasBody(res.result_int()) &&
      request.method() != http::verb::head) {
    if (auto packed = gzipCompress(res.body())) {
      keepSpareBody(std::move(res.body()));
      res.body() = std::move(*packed);
      res.set(http::field::content_encoding, "gzip");
    }
  }
  if (auto vary = res.find(http::field::vary); vary != res.end()) {
    std::string value(vary->value());
    value += ", Accept-Encoding";
    res.set(http::field::vary, value);
  } else {
    res.set(http::field::vary, "Accept-Encoding");
  }
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  co_return answer{std::move(res), failure != nullptr};
}

// After refusing a request its remaining bytes are read and dropped (with drain), so that closing
// does not reset the connection before the client has read the answer.
asio::awaitable<void> refuse(tcp::socket& socket, int status, bool drain) {
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "text/plain; charset=UTF-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(status)));
  res.prepare_payload();
  countWebRequest(static_cast<unsigned>(status));
  error_code ec;
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !drain) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (!ec && drained < 4 * webHeaderLimit) {
    drained += co_await socket.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Writes the answer a piece at a time, telling the watch how much is out, so that an answer its
// client does not take is cut off at the write pace instead of holding its connection.
asio::awaitable<void> writeAnswer(tcp::socket& socket, http::response<http::string_body>& res,
                                  webWatch::entry& watched, error_code& ec) {
  http::response_serializer<http::string_body> serializer(res);
  std::size_t sent = 0;
  watched.writing(sent);
  while (!serializer.is_done()) {
    sent += co_await http::async_write_some(socket, serializer,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    watched.writing(sent);
  }
}

std::string clientText(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? std::string("unknown client") : peerAddressText(remote);
}

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> serveHttpConnection(std::shared_ptr<webServer> server, tcp::socket socket,
                                          std::unique_ptr<webWatch::entry> admitted,
                                          [[maybe_unused]] reactorRecords::slot record) {
  // A local, so that it leaves the watch before the server it belongs to can go with the
  // parameters (in whatever order the compiler destroys them).
  const auto watched = std::move(admitted);
  const std::string remoteAddress = clientText(socket);
  // Room for a whole header at the limit and one read beyond it: the buffer never doubles past.
  beast::flat_buffer buffer(webHeaderLimit + readChunk);
  for (;;) {
    webRequestParser parser(webHeaderLimit, webBodyLimit);
    parser.allowHosts(&server->Hosts);
    auto read = co_await readRequest(*server, socket, buffer, parser, *watched);
    if (read.Outcome == readOutcome::closed) break;
    if (read.Outcome == readOutcome::refused) {
      if (int cut = watched->cutShort()) read.Status = cut;
      watched->closing();
      // The memory budget counts the request's buffers as given back from here on: so they are,
      // before the answer waits on its client.
      buffer.clear();
      buffer.shrink_to_fit();
      parser.release();
      // A connection closed to make room goes at once: a client that kept it open after its 503
      // would hold the descriptor that was to be given up.
      co_await refuse(socket, read.Status, read.Status != 503);
      break;
    }
    watched->answering();
    auto request = parser.release();
    auto path = percentDecode(requestPath(request.target()));
    if (!path) {
      watched->closing();
      co_await refuse(socket, 400, true);
      break;
    }

    std::exception_ptr unexpected;
    answer out;
    try {
      out = co_await handleRequest(*server, request, std::move(*path), remoteAddress, *watched);
    } catch (...) {
      unexpected = std::current_exception();
    }
    if (unexpected) {
      webDiagnostic(formatMessage("handler failed for client %s: %s; connection closed",
                                  {remoteAddress, failureText(unexpected)}));
      break;
    }
    countWebRequest(out.Response.result_int());
    error_code ec;
    co_await writeAnswer(socket, out.Response, *watched, ec);
    if (ec) {
      if (out.ErrorAnswer) server->Logger.error(errorCodeText(ec));
      break;
    }
    if (!out.Response.keep_alive()) break;
    keepSpareBody(std::move(out.Response.body()));
    watched->idle();
    // A connection waiting for its next request holds no buffer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  watched->leave();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Once a second: the requests that ran out of time end, memory given up goes back to the system,
// and refusals are reported, at most one line in ten seconds.
asio::awaitable<void> watchLoop(std::shared_ptr<webServer> server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    server->Watch.sweep();
    processMemoryBudget().maintain();
    if (std::size_t refused = server->Watch.refused().due())
      webDiagnostic(
          formatMessage("Too many connections: %d new ones closed at once (at most %d at a time)",
                        {refused, server->Watch.capacity()}));
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<webServer> server, tcp::acceptor acceptor) {
  error_code ec;
  const std::string where = "accept tcp " + peerAddressText(acceptor.local_endpoint(ec)) + ": ";
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(acceptor.get_executor());
  // The graceful stop, from any thread: shutting the socket down ends the pending accept.
  stopHook stopAccepting([fd = acceptor.native_handle()] { ::shutdown(fd, SHUT_RD); });
  // Browsers' connections take the loops in turn, one each.
  std::size_t turn = 0;
  for (;;) {
    // No strand: the connection's coroutine is the only user of its socket and issues one
    // operation at a time, so its steps never run at once even on several threads; a strand
    // would only add a lock and a queue to every completion.
    tcp::socket socket(nextConnectionLoop(acceptor.get_executor(), turn, 1));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && stopRequested()) {
      webMetrics.Listener.set(false);
      co_return;
    }
    if (ec) {
      if (!temporaryAcceptFailure(ec)) server->Logger.fatal(where + errorCodeText(ec));
      pause = nextAcceptPause(pause);
      webDiagnostic(formatMessage("Accept error: %v; retrying in %v",
                                  {where + errorCodeText(ec), durationText(pause)}));
      timer.expires_after(pause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    auto watched = server->Watch.admit(socket.native_handle(), clientText(socket));
    if (!watched) {
      socket.close(ec);
      continue;
    }
    setKeepAlive(socket);
    auto executor = socket.get_executor();
    auto record = countSocket(executor);
    asio::co_spawn(
        executor,
        serveHttpConnection(server, std::move(socket), std::move(watched), std::move(record)),
        asio::detached);
  }
}

std::string banner() {
  std::string text;
  text += "   _     _   _\n";
  text += "  | |_  | |_| |_  _ __\n";
  text += "  | ' \\ |  _|  _|| '_ \\\n";
  text += "  |_||_| \\__|\\__|| .__/   sensorgate web server\n";
  text += "                 |_|      http v";
  text += webVersion;
  text += ", HTTP/1.0 and HTTP/1.1\n";
  return text;
}

}  // namespace

// Returns at once with both loops started on ex, or with openListener's error before anything is
// started. The endpoint is read before the acceptor is moved, and tells the caller the real port
// when the address asked for port 0.
std::variant<tcp::endpoint, std::string> startInterface(asio::any_io_executor ex,
                                                        const std::string& address) {
  auto server = buildServer();
  tcp::acceptor acceptor(ex);
  if (auto err = openListener(acceptor, address)) return *err;
  error_code ec;
  auto bound = acceptor.local_endpoint(ec);
  asio::co_spawn(ex, watchLoop(server), asio::detached);
  asio::co_spawn(ex, acceptLoop(server, std::move(acceptor)), asio::detached);
  return bound;
}

asio::awaitable<void> serveInterface(std::string address) {
  auto server = buildServer();
  consoleWrite(banner());
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (auto err = openListener(acceptor, address)) server->Logger.fatal(*err);
  error_code ec;
  std::string bound = peerAddressText(acceptor.local_endpoint(ec));
  if (stdoutIsTerminal()) bound = "\x1b[32m" + bound + "\x1b[0m";
  webMetrics.Listener.set(true);
  consoleWrite("⇨ http server started on " + bound + "\n");
  asio::co_spawn(ex, watchLoop(server), asio::detached);
  co_await acceptLoop(server, std::move(acceptor));
}
