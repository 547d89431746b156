#include "server/interface/webserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "server/config/config.h"
#include "server/interface/compress.h"
#include "server/interface/forms.h"
#include "server/interface/handlers.h"
#include "server/interface/router.h"
#include "server/interface/web.h"
#include "server/utils/console.h"
#include "server/utils/errors.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view webVersion = "0.1.0";

struct webServer {
  webRouter Routes;
  sessionStore Sessions;
  webLogger Logger;
};

std::shared_ptr<webServer> buildServer() {
  auto server = std::make_shared<webServer>();
  server->Routes = interfaceRoutes();
  std::lock_guard lock(stateLock);
  server->Sessions.Key = config.Secret;
  return server;
}

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return systemErrorText(ec.value());
  return ec.message();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool stdoutIsTerminal() {
  termios t;
  return tcgetattr(STDOUT_FILENO, &t) == 0;
}

// ---- listener

struct listenSpec {
  std::string Host;
  unsigned short Port = 0;
};

std::optional<listenSpec> parseAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  listenSpec spec;
  auto host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  spec.Host = std::string(host);
  auto port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  spec.Port = static_cast<unsigned short>(value);
  return spec;
}

std::variant<tcp::acceptor, std::string> openListener(asio::any_io_executor ex,
                                                      const std::string& address) {
  const std::string where = "listen tcp " + address + ": ";
  auto spec = parseAddress(address);
  if (!spec) return where + "missing port in address";
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (spec->Host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), spec->Port);
    dualStack = true;
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(spec->Host, ec);
    if (ec) return where + "invalid IP address " + spec->Host;
    endpoint = tcp::endpoint(ip, spec->Port);
  }
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6 still listens on every IPv4 address.
    endpoint = tcp::endpoint(tcp::v4(), spec->Port);
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return where + "socket: " + errorText(ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return where + "bind: " + errorText(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + errorText(ec);
  return acceptor;
}

bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void setKeepAlive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 180;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// ---- one request

// What came of reading a request: a whole message, a quiet end of the connection, or the status
// the HTTP layer answers before closing.
enum class readOutcome { request, closed, refused };

struct readResult {
  readOutcome Outcome = readOutcome::closed;
  int Status = 0;
};

int statusForParseError(const error_code& ec) {
  if (ec == beast::http::error::header_limit) return 431;
  if (ec == beast::http::error::body_limit) return 413;
  return 400;
}

asio::awaitable<readResult> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser) {
  bool headerSeen = false;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      // One over-long header field makes the parser throw instead of reporting the limit.
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return readResult{readOutcome::refused, 431};
      }
      buffer.consume(used);
      if (ec && ec != beast::http::error::need_more)
        co_return readResult{readOutcome::refused, statusForParseError(ec)};
      if (parser.is_done()) co_return readResult{readOutcome::request, 0};
      if (parser.is_header_done() && !headerSeen) {
        headerSeen = true;
        const auto& head = parser.get();
        if (head.version() >= 11 && iequals(head[http::field::expect], "100-continue")) {
          static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(proceed),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return readResult{};
        }
      }
      if (used > 0 && !ec && buffer.size() > 0) continue;
    }
    error_code ec;
    auto n = co_await socket.async_read_some(buffer.prepare(64 * 1024),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (!parser.got_some() && buffer.size() == 0) co_return readResult{};
      parser.put_eof(ec);
      if (!ec && parser.is_done()) co_return readResult{readOutcome::request, 0};
      co_return readResult{readOutcome::refused, 400};
    }
    if (ec) co_return readResult{};
    buffer.commit(n);
  }
}

boost::asio::awaitable<void> notFoundAnswer(webContext&, int status) {
  throw httpError(status);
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
  if (route.Guard != routeGuard::none && refuseCrossSite(ctx)) co_return;
  if (route.Guard == routeGuard::login) {
    co_await requireLogin(ctx);
    if (ctx.Started) co_return;
  }
  co_await route.Handler(ctx);
}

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

bool statusHasBody(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

struct answer {
  http::response<http::string_body> Response;
  bool ErrorAnswer = false;
};

// Runs the layers and the route for one request. Failures the handler contract covers become
// error answers; anything else (allocation failure, a non-standard exception, a fault while
// building the answer) propagates to the connection, which closes without an answer.
asio::awaitable<answer> handleRequest(const webServer& server,
                                      const http::request<http::string_body>& request,
                                      std::string decodedPath, const std::string& remoteAddress) {
  webContext ctx(request);
  ctx.RemoteAddress = remoteAddress;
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
  if (gzip && handlerWroteBody && statusHasBody(res.result_int()) &&
      request.method() != http::verb::head) {
    res.body() = gzipCompress(res.body());
    res.set(http::field::content_encoding, "gzip");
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

// After refusing a request its remaining bytes are read and dropped, so that closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> refuse(tcp::socket& socket, int status) {
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "text/plain; charset=UTF-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(status)));
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (!ec && drained < 4 * webHeaderLimit) {
    drained += co_await socket.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::string clientText(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? std::string("unknown client") : endpointText(remote);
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

asio::awaitable<void> serveHttpConnection(std::shared_ptr<webServer> server, tcp::socket socket) {
  const std::string remoteAddress = clientText(socket);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(webHeaderLimit);
    parser.body_limit(webBodyLimit);
    auto read = co_await readRequest(socket, buffer, parser);
    if (read.Outcome == readOutcome::closed) break;
    if (read.Outcome == readOutcome::refused) {
      co_await refuse(socket, read.Status);
      break;
    }
    auto request = parser.release();
    std::string_view target = request.target();
    auto path = percentDecode(target.substr(0, target.find('?')));
    if (!path) {
      co_await refuse(socket, 400);
      break;
    }

    std::exception_ptr unexpected;
    answer out;
    try {
      out = co_await handleRequest(*server, request, std::move(*path), remoteAddress);
    } catch (...) {
      unexpected = std::current_exception();
    }
    if (unexpected) {
      webDiagnostic(formatMessage("handler failed for client %s: %s; connection closed",
                                  {remoteAddress, failureText(unexpected)}));
      break;
    }
    error_code ec;
    co_await http::async_write(socket, out.Response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (out.ErrorAnswer) server->Logger.error(errorText(ec));
      break;
    }
    if (!out.Response.keep_alive()) break;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<webServer> server, tcp::acceptor acceptor) {
  error_code ec;
  const std::string where = "accept tcp " + endpointText(acceptor.local_endpoint(ec)) + ": ";
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!temporaryAcceptError(ec)) server->Logger.fatal(where + errorText(ec));
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      webDiagnostic(formatMessage("Accept error: %v; retrying in %v",
                                  {where + errorText(ec), durationText(pause)}));
      timer.expires_after(pause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    setKeepAlive(socket);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveHttpConnection(server, std::move(socket)), asio::detached);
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

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::variant<tcp::endpoint, std::string> startInterface(asio::any_io_executor ex,
                                                        const std::string& address) {
  auto server = buildServer();
  auto listener = openListener(ex, address);
  if (auto* err = std::get_if<std::string>(&listener)) return *err;
  auto& acceptor = std::get<tcp::acceptor>(listener);
  error_code ec;
  auto bound = acceptor.local_endpoint(ec);
  asio::co_spawn(ex, acceptLoop(server, std::move(acceptor)), asio::detached);
  return bound;
}

asio::awaitable<void> serveInterface(std::string address) {
  auto server = buildServer();
  consoleWrite(banner());
  auto ex = co_await asio::this_coro::executor;
  auto listener = openListener(ex, address);
  if (auto* err = std::get_if<std::string>(&listener)) server->Logger.fatal(*err);
  auto& acceptor = std::get<tcp::acceptor>(listener);
  error_code ec;
  std::string bound = endpointText(acceptor.local_endpoint(ec));
  if (stdoutIsTerminal()) bound = "\x1b[32m" + bound + "\x1b[0m";
  consoleWrite("⇨ http server started on " + bound + "\n");
  co_await acceptLoop(server, std::move(acceptor));
}
