#include "server/server/httpclient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/server/cookies.h"
#include "server/server/httpanswer.h"
#include "server/server/httpurl.h"
#include "server/utils/encoding.h"
#include "server/utils/metrics.h"
#include "server/utils/text.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steadyClock = std::chrono::steady_clock;

namespace {

constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto idleLimit = std::chrono::seconds(90);
// Time limits are looked at this often: they are tens of seconds long.
constexpr auto limitTick = std::chrono::seconds(1);
// RFC 6555: an address that has not answered after this long keeps its attempt, and the next
// address (of the other family first) is tried beside it.
constexpr auto fallbackDelay = std::chrono::milliseconds(200);
constexpr int keepAliveSeconds = 30;
constexpr int maxRedirects = 10;
// Connections open (idle, in use or being made) in all pools together.
constexpr long databaseConnectionLimit = 100;
std::atomic<unsigned> poolCount{1};
constexpr std::size_t readRoom = std::size_t{16} << 10;
// The program's one version, the build's.
const std::string userAgent = std::string("sensorgate/") + programVersion();
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::string environment(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper); value && *value) return value;
  if (const char* value = std::getenv(lower); value && *value) return value;
  return {};
}

/// Whether an address lies in a range such as "10.0.0.0/8" or "fd00::/8".
bool inRange(const asio::ip::address& address, std::string_view range) {
  error_code ec;
  const std::string text(range);
  if (address.is_v4()) {
    const asio::ip::network_v4 net = asio::ip::make_network_v4(text, ec);
    return !ec && asio::ip::network_v4(address.to_v4(), net.prefix_length()).canonical() ==
                      net.canonical();
  }
  const asio::ip::network_v6 net = asio::ip::make_network_v6(text, ec);
  return !ec &&
         asio::ip::network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

}  // namespace

bool bypassesProxy(std::string_view host, std::string_view noProxy) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  const bool isAddress = !ec;
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string_view entry = noProxy.substr(0, comma);
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    entry = trimBlanks(entry);
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string name = lowerAscii(std::string(entry));
    if (isAddress && name.find('/') != std::string::npos) {
      if (inRange(address, name)) return true;
      continue;
    }
    if (host == name) return true;
    if (!isAddress && host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

namespace {

/// One request of an exchange: the first POST, or a GET that follows a redirect. The strings are
/// the caller's and outlive the request.
struct hopRequest {
  const std::string* url = nullptr;
  const std::string* body = nullptr;           // null for a GET
  const std::string* authorization = nullptr;  // a whole header line, or empty
  steadyClock::time_point deadline;
};

/// What one request came to.
struct hopResult {
  errorValue error;
  long status = 0;
  std::string redirectUrl;
};

using poolExecutor = asio::strand<asio::io_context::executor_type>;

/// A connection to a server (or to the proxy), carrying one request at a time.
struct connection {
  explicit connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string key;  // where it leads
  steadyClock::time_point idleSince;
  boost::beast::flat_buffer buffer;
  std::string head;  // the request's header, its room kept from request to request
  bool reused = false;
};
using connectionPtr = std::unique_ptr<connection>;

/// The attempts to reach one server: the addresses in the order they are tried, the sockets of
/// the attempts under way, and the first that got through.
struct connectRace {
  explicit connectRace(const poolExecutor& executor) : delay(executor) {}
  std::vector<tcp::endpoint> order;
  std::size_t next = 0;
  int running = 0;
  std::vector<std::unique_ptr<tcp::socket>> attempts;
  std::unique_ptr<tcp::socket> winner;
  error_code lastError;
  asio::steady_timer delay;  // cancelled whenever an attempt ends
};

/// What the time limits may have to interrupt in an exchange under way.
struct exchangeWatch {
  steadyClock::time_point deadline;
  steadyClock::time_point connectBy = steadyClock::time_point::max();
  bool expired = false;         // the whole exchange ran out of time
  bool connectExpired = false;  // the connection could not be made in time
  tcp::socket* socket = nullptr;
  connectRace* race = nullptr;
  tcp::resolver* resolver = nullptr;
  asio::steady_timer* wait = nullptr;  // waiting for a free connection
};

/// The HTTP client of one io_context: its connections, kept for reuse, and its requests. Every
/// request runs on the pool's strand, so the pool's records need no lock and the time limits may
/// interrupt a request's socket (a program's event loop runs one thread: the strand costs it
/// next to nothing).
class httpPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit httpPool(asio::io_context& io)
      : asio::execution_context::service(io),
        strand_(asio::make_strand(io)),
        share_(std::max<long>(1, databaseConnectionLimit / poolCount.load())),
        limits_(strand_) {
    // The variables are read once, when a loop first sends: a proxy is a setting of the process.
    if (std::string proxy = environment("HTTP_PROXY", "http_proxy"); !proxy.empty())
      proxy_ = parseProxy(proxy);
    noProxy_ = lowerAscii(environment("NO_PROXY", "no_proxy"));
  }

  httpPool(const httpPool&) = delete;
  httpPool& operator=(const httpPool&) = delete;
  ~httpPool() override { shutdown(); }

  const poolExecutor& executor() const { return strand_; }

  /// One request and its answer; runs on the pool's strand.
  asio::awaitable<hopResult> exchange(hopRequest req) {
    hopResult result;
    std::string why;
    // Nearly every request goes to the URL of the one before.
    if (!lastUrl_ || lastUrl_->first != *req.url) {
      std::optional<urlParts> parsed = parseHttpUrl(*req.url, why);
      if (!parsed) {
        result.error = why;
        co_return result;
      }
      lastUrl_.emplace(*req.url, std::make_shared<const urlParts>(std::move(*parsed)));
    }
    // Held, since another request may put another URL in its place meanwhile.
    const std::shared_ptr<const urlParts> url = lastUrl_->second;
    const proxyRoute* via = proxy_ && !bypassesProxy(url->host, noProxy_) ? &*proxy_ : nullptr;
    if (via && !via->problem.empty()) {
      result.error = via->problem;
      co_return result;
    }
    const std::string& host = via ? via->host : url->host;
    const std::string& port = via ? via->port : url->port;
    const std::string key = host + "|" + port;

    watched watch(*this, req.deadline);
    for (int attempt = 0;; ++attempt) {
      connectionPtr conn = co_await acquire(key, host, port, attempt > 0, watch.state, why);
      if (!conn) {
        result.error = why;
        co_return result;
      }
      writeHead(*conn, req, *url, via);
      watch.state.socket = &conn->socket;
      std::array<asio::const_buffer, 2> out{
          asio::buffer(conn->head), req.body ? asio::buffer(*req.body) : asio::const_buffer{}};
      auto [writeError, written] = co_await asio::async_write(conn->socket, out, asTuple);
      answerFacts answer;
      bool heard = false;  // any byte of an answer
      error_code ec = writeError;
      if (!ec) ec = co_await readAnswer(*conn, answer, heard);
      watch.state.socket = nullptr;

      if (watch.state.expired) {
        giveBack(std::move(conn), false);
        result.error = "no answer within the time limit";
        co_return result;
      }
      if (ec) {
        const bool stale = conn->reused && !heard;
        giveBack(std::move(conn), false);
        // A kept connection that the server closed as the request went out: once more, on a
        // new one.
        if (stale && attempt == 0) continue;
        result.error = heard ? "incomplete answer: " + ec.message() : "no answer: " + ec.message();
        co_return result;
      }

      const auto now = std::chrono::system_clock::now();
      for (const std::string& cookie : answer.cookies)
        sharedCookieJar().take(url->host, url->path, cookie, now);
      result.status = answer.status;
      if (!answer.location.empty() && answer.status >= 301 && answer.status <= 303)
        result.redirectUrl = resolveLocation(*req.url, answer.location);
      // Bytes past the answer would be taken for the next one: such a connection goes.
      const bool reusable = answer.keepAlive && conn->buffer.size() == 0;
      giveBack(std::move(conn), reusable);
      co_return result;
    }
  }

 private:
  /// An exchange under the time limits for as long as it lives.
  struct watched {
    watched(httpPool& pool, steadyClock::time_point deadline) : pool_(pool) {
      state.deadline = deadline;
      at_ = pool_.running_.insert(pool_.running_.end(), &state);
      pool_.watchLimits();
    }
    watched(const watched&) = delete;
    watched& operator=(const watched&) = delete;
    ~watched() {
      pool_.running_.erase(at_);
      // An idle loop has nothing pending; a loop that is going away has cancelled it already.
      if (pool_.running_.empty() && !pool_.closing_) pool_.limits_.cancel();
    }
    exchangeWatch state;

   private:
    httpPool& pool_;
    std::list<exchangeWatch*>::iterator at_;
  };

  void shutdown() override {
    if (closing_) return;
    closing_ = true;
    limits_.cancel();
    // Connections in use belong to their requests' coroutines, which end with the loop.
    idle_.clear();
  }

  void watchLimits() {
    if (watching_ || running_.empty() || closing_) return;
    watching_ = true;
    limits_.expires_after(limitTick);
    limits_.async_wait([this](const error_code& ec) {
      watching_ = false;
      if (closing_) return;
      if (!ec) enforceLimits();
      // Also after a cancellation: a request that started before it came through found the
      // watch still set and left it to this.
      watchLimits();
    });
  }

  void enforceLimits() {
    const auto now = steadyClock::now();
    for (exchangeWatch* w : running_) {
      if (!w->expired && now >= w->deadline) {
        w->expired = true;
        interrupt(*w);
      } else if (w->race && !w->connectExpired && now >= w->connectBy) {
        w->connectExpired = true;
        interrupt(*w);
      }
    }
  }

  static void interrupt(exchangeWatch& w) {
    error_code ignored;
    if (w.socket) w.socket->cancel(ignored);
    if (w.race) {
      for (auto& attempt : w.race->attempts)
        if (attempt) attempt->close(ignored);
      w.race->delay.cancel();
    }
    if (w.resolver) w.resolver->cancel();
    if (w.wait) w.wait->cancel();
  }

  static void writeHead(connection& conn, const hopRequest& req, const urlParts& url,
                        const proxyRoute* via) {
    std::string& head = conn.head;
    head.clear();
    head += req.body ? "POST " : "GET ";
    if (via) {
      head += "http://";
      head += url.authority;
    }
    head += url.target;
    head += " HTTP/1.1\r\nHost: ";
    head += url.authority;
    head += "\r\nUser-Agent: ";
    head += userAgent;
    head += "\r\nAccept: */*\r\n";
    auto line = [&head](std::string_view text) {
      if (text.empty()) return;
      head += text;
      head += "\r\n";
    };
    line(*req.authorization);
    if (via) line(via->authorization);
    const std::string cookies =
        sharedCookieJar().headerFor(url.host, url.path, std::chrono::system_clock::now());
    if (!cookies.empty()) {
      head += "Cookie: ";
      line(cookies);
    }
    if (req.body) {
      head += "Content-Length: ";
      appendDecimal(head, req.body->size());
      head += "\r\n";
    }
    head += "\r\n";
  }

  /// Reads the final answer (interim 1xx answers are passed over); heard tells whether any byte
  /// came.
  static asio::awaitable<error_code> readAnswer(connection& conn, answerFacts& facts, bool& heard) {
    answerReader answer;
    for (;;) {
      error_code ec;
      std::size_t used = 0;
      if (conn.buffer.size() > 0) {
        used = answer.put(conn.buffer.data(), ec);
        conn.buffer.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
      }
      if (answer.done()) {
        facts = answer.take();
        co_return error_code{};
      }
      if (!ec && used > 0 && conn.buffer.size() > 0) continue;
      auto [readError, got] =
          co_await conn.socket.async_read_some(conn.buffer.prepare(readRoom), asTuple);
      if (readError == asio::error::eof) {
        // An answer that ends with the connection, or none.
        error_code end;
        answer.putEof(end);
        if (end) co_return end;
        continue;
      }
      if (readError) co_return readError;
      conn.buffer.commit(got);
      heard = true;
    }
  }

  /// A connection to host:port (or the proxy's) for one request: a kept one unless fresh, else
  /// a new one when the share allows, else the first that a request gives back.
  asio::awaitable<connectionPtr> acquire(const std::string& key, const std::string& host,
                                         const std::string& port, bool fresh, exchangeWatch& watch,
                                         std::string& why) {
    for (;;) {
      if (closing_) {
        why = "the client is shutting down";
        co_return nullptr;
      }
      if (watch.expired) {
        why = "no free connection within the time limit";
        co_return nullptr;
      }
      if (!fresh)
        if (connectionPtr kept = takeIdle(key)) co_return kept;
      if (open_ < share_ || closeOldestIdle()) break;
      asio::steady_timer signal(strand_, steadyClock::time_point::max());
      auto at = waiting_.insert(waiting_.end(), &signal);
      watch.wait = &signal;
      co_await signal.async_wait(asTuple);
      watch.wait = nullptr;
      waiting_.erase(at);
    }
    ++open_;
    watch.connectBy = std::min(watch.deadline, steadyClock::now() + connectLimit);
    std::optional<tcp::socket> socket = co_await connectTo(host, port, watch, why);
    watch.connectBy = steadyClock::time_point::max();
    if (!socket) {
      --open_;
      wakeWaiters();
      co_return nullptr;
    }
    auto made = std::make_unique<connection>(std::move(*socket));
    made->key = key;
    co_return made;
  }

  /// Closes the connections idle longer than the limit, looking at most once a second: with
  /// nothing to send, the loop holds no timer for them (it would keep an idle loop running), and
  /// they go with the next request.
  void closeExpired(steadyClock::time_point now) {
    if (now < nextPrune_) return;
    nextPrune_ = now + std::chrono::seconds(1);
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::vector<connectionPtr>& kept = it->second;
      const auto fresh = std::find_if(kept.begin(), kept.end(), [&](const connectionPtr& conn) {
        return now - conn->idleSince < idleLimit;
      });
      open_ -= static_cast<long>(fresh - kept.begin());
      kept.erase(kept.begin(), fresh);
      it = kept.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  connectionPtr takeIdle(const std::string& key) {
    closeExpired(steadyClock::now());
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    std::vector<connectionPtr>& kept = found->second;
    const auto now = steadyClock::now();
    connectionPtr taken;
    while (!kept.empty() && !taken) {
      connectionPtr conn = std::move(kept.back());
      kept.pop_back();
      if (now - conn->idleSince < idleLimit && stillOpen(conn->socket)) {
        taken = std::move(conn);
        taken->reused = true;
      } else {
        --open_;
      }
    }
    if (kept.empty()) idle_.erase(found);
    return taken;
  }

  /// Whether a kept connection is still open: the server may have closed it while it was idle,
  /// and nothing may have come on it since its last answer.
  static bool stillOpen(tcp::socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  /// Makes room for a connection elsewhere by closing the idle one that waited longest.
  bool closeOldestIdle() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (oldest == idle_.end() ||
          it->second.front()->idleSince < oldest->second.front()->idleSince)
        oldest = it;
    if (oldest == idle_.end()) return false;
    oldest->second.erase(oldest->second.begin());
    if (oldest->second.empty()) idle_.erase(oldest);
    --open_;
    return true;
  }

  void giveBack(connectionPtr conn, bool reusable) {
    if (reusable && !closing_) {
      conn->idleSince = steadyClock::now();
      conn->reused = false;
      std::string key = conn->key;
      idle_[key].push_back(std::move(conn));
    } else {
      conn.reset();
      --open_;
    }
    wakeWaiters();
  }

  void wakeWaiters() {
    for (asio::steady_timer* waiter : waiting_) waiter->cancel();
  }

  /// A connected socket to host:port, trying its addresses as RFC 6555 says, or why not.
  asio::awaitable<std::optional<tcp::socket>> connectTo(const std::string& host,
                                                        const std::string& port,
                                                        exchangeWatch& watch, std::string& why) {
    const auto portNumber = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
    auto race = std::make_shared<connectRace>(strand_);
    error_code ec;
    if (asio::ip::address address = asio::ip::make_address(host, ec); !ec) {
      race->order.emplace_back(address, portNumber);
    } else {
      tcp::resolver resolver(strand_);
      watch.resolver = &resolver;
      auto [resolveError, found] = co_await resolver.async_resolve(host, port, asTuple);
      watch.resolver = nullptr;
      if (resolveError || found.empty()) {
        why = watch.expired || watch.connectExpired ? "timed out resolving " + host
                                                    : "could not resolve host " + host;
        co_return std::nullopt;
      }
      // The families take turns, the first answer's first.
      std::vector<tcp::endpoint> first, other;
      for (const auto& entry : found)
        (entry.endpoint().protocol() == found.begin()->endpoint().protocol() ? first : other)
            .push_back(entry.endpoint());
      for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) race->order.push_back(first[i]);
        if (i < other.size()) race->order.push_back(other[i]);
      }
    }

    watch.race = race.get();
    for (;;) {
      while (!race->winner && race->running == 0 && race->next < race->order.size())
        startAttempt(race);
      if (race->winner || watch.expired || watch.connectExpired) break;
      if (race->running == 0) break;  // every address failed
      race->delay.expires_at(race->next < race->order.size() ? steadyClock::now() + fallbackDelay
                                                             : steadyClock::time_point::max());
      auto [waited] = co_await race->delay.async_wait(asTuple);
      if (!waited && race->next < race->order.size() && !race->winner) startAttempt(race);
    }
    watch.race = nullptr;
    error_code ignored;
    for (auto& attempt : race->attempts)
      if (attempt) attempt->close(ignored);
    if (!race->winner) {
      if (watch.expired || watch.connectExpired)
        why = "connecting to " + host + " port " + port + " timed out";
      else
        why = "failed to connect to " + host + " port " + port + ": " + race->lastError.message();
      co_return std::nullopt;
    }
    tcp::socket& socket = *race->winner;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    const int seconds = keepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
    co_return std::move(socket);
  }

  void startAttempt(const std::shared_ptr<connectRace>& race) {
    const tcp::endpoint to = race->order[race->next++];
    auto socket = std::make_unique<tcp::socket>(strand_);
    error_code ec;
    socket->open(to.protocol(), ec);
    if (ec) {
      race->lastError = ec;
      return;
    }
    tcp::socket* attempt = socket.get();
    race->attempts.push_back(std::move(socket));
    ++race->running;
    attempt->async_connect(to, [race, attempt](const error_code& result) {
      --race->running;
      if (!result && !race->winner) {
        for (auto& held : race->attempts)
          if (held.get() == attempt) race->winner = std::move(held);
      } else if (result) {
        race->lastError = result;
      }
      race->delay.cancel();
    });
  }

  poolExecutor strand_;
  const long share_;  // this pool's part of databaseConnectionLimit
  std::optional<proxyRoute> proxy_;
  std::string noProxy_;
  std::optional<std::pair<std::string, std::shared_ptr<const urlParts>>> lastUrl_;
  long open_ = 0;  // connections idle, in use or being made
  steadyClock::time_point nextPrune_;
  std::map<std::string, std::vector<connectionPtr>> idle_;  // newest last
  std::list<asio::steady_timer*> waiting_;                  // requests waiting for a connection
  std::list<exchangeWatch*> running_;
  asio::steady_timer limits_;
  bool watching_ = false;
  bool closing_ = false;
};

asio::execution_context::id httpPool::id;

}  // namespace

void shareHttpConnections(unsigned pools) {
  poolCount.store(std::max(1U, pools));
}

asio::awaitable<httpOutcome> httpPost(const std::string& url, const std::string& body,
                                      const std::string& authorization,
                                      std::chrono::milliseconds limit) {
  const auto deadline = steadyClock::now() + limit;
  httpOutcome outcome;
  // A URL parser would read "http:///write" as the host "write"; a URL without a host is a
  // failure.
  if (url.rfind("http:///", 0) == 0) {
    outcome.error = "POST " + url + ": no host in request URL";
    co_return outcome;
  }
  auto& io = static_cast<asio::io_context&>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  httpPool& pool = asio::use_service<httpPool>(io);
  static const std::string noAuthorization;
  hopRequest req;
  req.url = &url;
  req.body = &body;
  req.authorization = &authorization;
  req.deadline = deadline;
  std::string redirectedTo;  // the URL of the request after a redirect
  std::string firstOrigin;
  for (int redirects = 0;; ++redirects) {
    auto hop = pool.exchange(req);
    hopResult answer =
        co_await asio::co_spawn(pool.executor(), std::move(hop), asio::use_awaitable);
    if (answer.error) {
      outcome.error = "POST " + *req.url + ": " + *answer.error;
      co_return outcome;
    }
    bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303;
    if (!redirect || answer.redirectUrl.empty()) {
      outcome.status = answer.status;
      co_return outcome;
    }
    if (redirects == maxRedirects) {
      outcome.error = "POST " + *req.url + ": stopped after 10 redirects";
      co_return outcome;
    }

    // Credentials go only where they were meant to: a redirect to another scheme, host or port
    // is followed without the Authorization header.
    if (redirects == 0) firstOrigin = urlOrigin(url);
    redirectedTo = std::move(answer.redirectUrl);
    req.url = &redirectedTo;
    req.body = nullptr;
    req.authorization = !firstOrigin.empty() && urlOrigin(redirectedTo) == firstOrigin
                            ? &authorization
                            : &noAuthorization;
  }
}

const httpTransport ownHttpTransport{"ours", httpPost, shareHttpConnections};
