#include "server/utils/metricsserver.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/utils/console.h"
#include "server/utils/errors.h"
#include "server/utils/listener.h"
#include "server/utils/metrics.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing it.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A scraper asks once every few seconds; these bound what any client can hold here.
constexpr int metricsConnectionLimit = 16;
// One limit for the whole exchange: reading the head, sending the answer and draining what
// follows.
constexpr auto exchangeTimeLimit = std::chrono::seconds(10);

std::atomic<int> openConnections{0};

struct connectionSlot {
  bool taken;
  connectionSlot() : taken(openConnections.fetch_add(1) < metricsConnectionLimit) {}
  connectionSlot(const connectionSlot&) = delete;
  connectionSlot& operator=(const connectionSlot&) = delete;
  ~connectionSlot() { openConnections.fetch_sub(1); }
};

// Removes at most one '\r', so lines may end in CRLF or a bare LF.
std::string_view stripCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The request line, past any empty lines in front of it (which a server should skip).
std::string_view requestLine(std::string_view head) {
  for (;;) {
    const auto end = head.find('\n');
    std::string_view line = stripCarriageReturn(head.substr(0, end));
    if (!line.empty() || end == std::string_view::npos) return line;
    head.remove_prefix(end + 1);
  }
}

// Tells a malformed method from one that is merely not supported: PUT passes here and gets 405,
// while an empty word or "G(T" gets 400.
bool isToken(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Content-Length gives the size of the body even when withBody is false, as the answer to HEAD
// should. Each line in extraHeaders must bring its own CRLF.
std::string response(std::string_view status, std::string_view contentType, std::string_view body,
                     bool withBody, std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\n");
  out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\n");
  out.append(extraHeaders);
  out.append("Connection: close\r\n\r\n");
  if (withBody) out.append(body);
  return out;
}

constexpr std::string_view plainText = "text/plain; charset=utf-8";

// The body is the reason phrase: "404 Not Found" gives "Not Found" and a newline.
std::string plainAnswer(std::string_view status, bool withBody, std::string_view extra = {}) {
  std::string body(status.substr(status.find(' ') + 1));
  body.push_back('\n');
  return response(status, plainText, body, withBody, extra);
}

asio::awaitable<void> serveMetricsConnection(tcp::socket accepted) {
  connectionSlot slot;
  // The socket is shared with the time limit's handler, which may run after this frame is gone.
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  if (!slot.taken) {
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return;
  }
  asio::steady_timer deadline(socket->get_executor());
  deadline.expires_after(exchangeTimeLimit);
  // Closing the socket makes a pending read or write end with an error, which lets the coroutine
  // run to its end. A cancelled timer passes an error here and closes nothing.
  auto onDeadline = [socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket->close(ignored);
  };
  deadline.async_wait(std::move(onDeadline));

  std::string data;
  std::size_t headLength = 0;
  char buf[2048];
  // Stops at a complete head, at an error, or once the data exceeds the limit, which one read can
  // overshoot by up to 2048 bytes.
  while (headLength == 0 && data.size() <= metricsHeadLimit) {
    auto [ec, got] = co_await socket->async_read_some(asio::buffer(buf), asTuple);
    if (ec) break;
    data.append(buf, got);
    headLength = requestHeadLength(data);
  }
  // Stays empty when the client stopped before a complete head, and then nothing is sent. A head
  // that is complete but too long gets 431, as the data is then over the limit too.
  std::string answer;
  if (headLength > 0 && headLength <= metricsHeadLimit)
    answer = answerMetricsRequest(std::string_view(data).substr(0, headLength));
  else if (data.size() > metricsHeadLimit)
    answer = plainAnswer("431 Request Header Fields Too Large", true);
  // A client that does not take its answer is given up on at the time limit all the same.
  if (!answer.empty()) co_await asio::async_write(*socket, asio::buffer(answer), asTuple);
  // What the client still sends is read and dropped, so that closing does not reset the
  // connection before it has read the answer.
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  // Ends when the client closes, at the time limit, or after four times the head limit, so a
  // client that keeps sending cannot hold the slot.
  for (std::size_t drained = 0; drained < 4 * metricsHeadLimit;) {
    auto [ec, got] = co_await socket->async_read_some(asio::buffer(buf), asTuple);
    if (ec) break;
    drained += got;
  }
  deadline.cancel();
  socket->close(ignored);
}

}  // namespace

// Returns the length up to and including the blank line that ends the head, or 0 while it is
// incomplete. Blank lines before the request line do not end it: "\r\nGET / HTTP/1.1\r\n\r\n"
// gives 20, not 2.
std::size_t requestHeadLength(std::string_view data) {
  std::size_t at = 0;
  bool seenRequestLine = false;
  for (;;) {
    const auto end = data.find('\n', at);
    if (end == std::string_view::npos) return 0;
    const bool empty = stripCarriageReturn(data.substr(at, end - at)).empty();
    at = end + 1;
    if (empty && seenRequestLine) return at;
    if (!empty) seenRequestLine = true;
  }
}

std::string answerMetricsRequest(std::string_view head) {
  const std::string_view line = requestLine(head);
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace)
    return plainAnswer("400 Bad Request", true);
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = line.substr(lastSpace + 1);
  const bool http1 = version.size() == 8 && version.substr(0, 7) == "HTTP/1." &&
                     version[7] >= '0' && version[7] <= '9';
  if (!http1 || !isToken(method) || target.empty() || target.front() != '/' ||
      target.find(' ') != std::string_view::npos)
    return plainAnswer("400 Bad Request", true);

  const bool headOnly = method == "HEAD";
  if (method != "GET" && !headOnly)
    return plainAnswer("405 Method Not Allowed", true, "Allow: GET, HEAD\r\n");
  target = target.substr(0, target.find('?'));
  if (target == "/metrics") {
    const std::string body = processMetrics().render(nowUnixNanos());
    return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body, !headOnly);
  }
  if (target == "/healthz") {
    const healthVerdict verdict = processMetrics().health();
    return response(verdict.Healthy ? "200 OK" : "503 Service Unavailable", plainText, verdict.Text,
                    !headOnly);
  }
  return plainAnswer("404 Not Found", !headOnly);
}

// The address is taken by value because the coroutine uses it long after the caller's string may
// be gone. Failing to open the listener ends only this coroutine.
asio::awaitable<void> serveMetrics(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (auto err = openListener(acceptor, address)) {
    errCheck(err, "Failed to open the metrics listener; going on without it");
    co_return;
  }
  consolePrint("Metrics ready at %s\n", address);
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(executor);
  for (;;) {
    // A strand per connection: its time limit's handler and its own steps never run at once.
    tcp::socket socket(asio::make_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, asTuple);
    if (ec) {
      errorValue err = "accept tcp " + address + ": " + errorCodeText(ec);
      errCheck(err, "Failed accept connection for metrics");
      // A lasting failure ends the metrics service. After a temporary one the loop waits, so that
      // it does not spin on the same error; the next accepted connection resets the pause.
      if (!temporaryAcceptFailure(ec)) co_return;
      pause = nextAcceptPause(pause);
      timer.expires_after(pause);
      co_await timer.async_wait(asTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // Taken before the call because function arguments have no fixed order of evaluation, and the
    // socket is moved in one of them.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveMetricsConnection(std::move(socket)), asio::detached);
  }
}
