#include "bench/curlclient.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace curlclient {

namespace {

constexpr int maxRedirects = 10;
// Connections held for reuse, and in use at once, in all pools together; as many spare handles.
constexpr long connectionLimit = 100;
std::atomic<unsigned> poolCount{1};
// The database's cookies are kept, but a server that answers with ever more or ever larger cookies
// must not grow the jar (and the cost of every request, which matches each one) without end.
constexpr std::size_t cookiesPerHost = 50;
constexpr std::size_t cookieSizeLimit = 4096;  // name and value

struct easyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using easyHandle = std::unique_ptr<CURL, easyCleanup>;

struct slistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using headerList = std::unique_ptr<curl_slist, slistCleanup>;

struct urlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using urlHandle = std::unique_ptr<CURLU, urlCleanup>;

/// One request of an exchange: the first POST, or a GET that follows a redirect. The strings are
/// the caller's and outlive the request.
struct hopRequest {
  const std::string* url = nullptr;
  const std::string* body = nullptr;           // null for a GET
  const std::string* authorization = nullptr;  // a whole header line, or empty
  long timeoutMs = 0;
};

/// What one request came to.
struct hopResult {
  errorValue error;  // the library's reason when the request failed
  long status = 0;
  std::string redirectUrl;
};

using hopHandler = asio::any_completion_handler<void(hopResult)>;

/// A request handle with the options every request shares already set, reused from request to
/// request, and the request it carries while it is in flight.
struct requestSlot {
  easyHandle easy;
  headerList headers;
  std::optional<std::string> headersFor;  // the authorization line the list was built with
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  bool setCookie = false;  // the answer in hand carried a Set-Cookie header
  // Boost 1.81's any_completion_handler recurses without end in its move assignment: the handler
  // is only ever constructed in place and reset.
  std::optional<hopHandler> handler;
  std::optional<asio::any_io_executor> home;  // the waiting coroutine's, holding its loop's work
};

/// A finished request on its way back to its coroutine.
struct finishedHop {
  hopHandler handler;
  asio::any_io_executor home;
  hopResult result;
};

/// A socket libcurl asked us to watch, registered with the event loop for as long as it asks.
struct watchedSocket {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::optional<asio::posix::stream_descriptor> descriptor;
  int want = 0;                // CURL_POLL_IN / CURL_POLL_OUT bits
  std::array<int, 2> armed{};  // waits queued for reading, writing
  unsigned epoch = 0;          // waits of an older epoch were cancelled
  bool released = false;
};

/// The cookie jar shared by every request of the process.
struct cookieJar {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* jar) {
  static_cast<cookieJar*>(jar)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* jar) {
  static_cast<cookieJar*>(jar)->locks[data].unlock();
}

CURLSH* theCookieJar() {
  // Never destroyed: handles of any client may use it until the process ends.
  static cookieJar* jar = [] {
    initHttpClient();
    auto* made = new cookieJar;
    made->share = curl_share_init();
    curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(made->share, CURLSHOPT_USERDATA, made);
    curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return made;
  }();
  return jar->share;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

std::size_t noteHeader(char* line, std::size_t size, std::size_t count, void* slot) {
  constexpr std::string_view name = "set-cookie:";
  const std::size_t length = size * count;
  if (length >= name.size() && std::equal(name.begin(), name.end(), line, [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      }))
    static_cast<requestSlot*>(slot)->setCookie = true;
  return length;
}

std::string environment(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper); value && *value) return value;
  if (const char* value = std::getenv(lower); value && *value) return value;
  return {};
}

/// The proxy variables, read once when a pool is made.
struct proxySettings {
  std::string http, https, noProxy;  // empty: none
};

bool isHttps(const std::string& url) {
  return url.rfind("https:", 0) == 0;
}

std::string curlReason(const requestSlot& slot, CURLcode code) {
  if (slot.errorBuffer[0] != '\0') return slot.errorBuffer.data();
  return curl_easy_strerror(code);
}

/// The settings that differ between requests; the rest stay from the slot's making.
CURLcode configureRequest(requestSlot& slot, const hopRequest& req, const proxySettings& proxy) {
  CURL* easy = slot.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  slot.errorBuffer[0] = '\0';
  slot.setCookie = false;
  set(CURLOPT_URL, req.url->c_str());
  set(CURLOPT_TIMEOUT_MS, req.timeoutMs);

  // An explicit proxy, empty for none, keeps libcurl's own reading of ALL_PROXY out.
  set(CURLOPT_PROXY, isHttps(*req.url) ? proxy.https.c_str() : proxy.http.c_str());
  set(CURLOPT_NOPROXY, proxy.noProxy.empty() ? nullptr : proxy.noProxy.c_str());

  if (slot.headersFor != *req.authorization) {
    // The database gets no Content-Type at all (libcurl would add a form type for a POST body)
    // and no Expect: 100-continue round trip.
    slot.headersFor.reset();
    slot.headers.reset();
    curl_slist* list = nullptr;
    for (const char* line : {"Content-Type:", "Expect:", req.authorization->c_str()}) {
      if (!*line) continue;
      curl_slist* grown = curl_slist_append(list, line);
      if (!grown) {
        curl_slist_free_all(list);
        return CURLE_OUT_OF_MEMORY;
      }
      list = grown;
    }
    slot.headers.reset(list);
    slot.headersFor = *req.authorization;
  }
  set(CURLOPT_HTTPHEADER, slot.headers.get());

  if (req.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    set(CURLOPT_POSTFIELDS, req.body->c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return rc;
}

/// Keeps the jar within its bounds: cookies over the size limit go, and of a host's cookies only
/// the newest cookiesPerHost stay. libcurl lists a host's cookies oldest first and has no limit
/// of its own.
void boundCookieJar(CURL* easy) {
  curl_slist* listed = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &listed) != CURLE_OK || !listed) return;
  headerList all(listed);
  struct cookieLine {
    std::string_view host;
    const char* text;
    bool fits;
  };
  std::vector<cookieLine> lines;
  std::map<std::string_view, std::size_t> perHost;
  bool trim = false;
  for (curl_slist* item = listed; item; item = item->next) {
    // Netscape format: host, subdomains, path, secure, expiry, name, value, tab-separated.
    std::string_view text(item->data);
    std::array<std::string_view, 7> field{};
    for (std::size_t i = 0, at = 0; i < field.size(); ++i) {
      const std::size_t tab = i + 1 < field.size() ? text.find('\t', at) : std::string_view::npos;
      field[i] = text.substr(at, tab == std::string_view::npos ? tab : tab - at);
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    std::string_view host = field[0];
    if (host.starts_with("#HttpOnly_")) host.remove_prefix(10);
    if (host.starts_with('.')) host.remove_prefix(1);
    const bool fits = field[5].size() + field[6].size() <= cookieSizeLimit;
    if (!fits) trim = true;
    if (fits && ++perHost[host] > cookiesPerHost) trim = true;
    lines.push_back({host, item->data, fits});
  }
  if (!trim) return;
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  for (const cookieLine& line : lines) {
    if (!line.fits) continue;
    // Counted down from the host's total, so that the last (newest) ones are the ones kept.
    if (perHost[line.host]-- > cookiesPerHost) continue;
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.text);
  }
}

/// The HTTP client of one io_context: one libcurl multi handle, so one pool of connections and
/// one cookie jar for all its requests. Requests run on the event loop itself: libcurl reports
/// which sockets it waits for, the loop's reactor watches them, and whichever io thread sees one
/// ready drives libcurl and resumes the finished request's coroutine in place, so a write crosses
/// no thread. One lock guards the multi handle and everything below it (libcurl's callbacks run
/// inside the calls made under it).
class httpPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit httpPool(asio::io_context& io)
      : asio::execution_context::service(io),
        io_(io),
        connectionShare_(std::max<long>(1, connectionLimit / poolCount.load())) {
    // libcurl itself reads only the lower-case http_proxy; the upper-case names count as well.
    proxy_.http = environment("HTTP_PROXY", "http_proxy");
    proxy_.https = environment("HTTPS_PROXY", "https_proxy");
    proxy_.noProxy = environment("NO_PROXY", "no_proxy");
    timer_.emplace(io_);
    theCookieJar();
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connectionShare_);
    // No more connections in use than are kept: the descriptors set aside for the database
    // client are a fixed number, so that floods of boards or browsers cannot starve it. Further
    // requests wait in libcurl for a free connection.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connectionShare_);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimerChange);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  httpPool(const httpPool&) = delete;
  httpPool& operator=(const httpPool&) = delete;
  ~httpPool() override { shutdown(); }

  /// Starts the request; handler runs once, never inside this call.
  void start(const hopRequest& req, hopHandler handler, asio::any_io_executor home) {
    std::vector<finishedHop> finished;
    {
      std::lock_guard hold(lock_);
      startLocked(req, std::move(handler), std::move(home), finished);
    }
    // A request that failed at once is answered through the loop, so that the caller's
    // initiation never resumes it inline.
    for (finishedHop& hop : finished) {
      auto answer = [hop = std::move(hop)]() mutable {
        std::move(hop.handler)(std::move(hop.result));
      };
      asio::post(io_, std::move(answer));
    }
  }

 private:
  /// Drops every request and connection while the event loop's services still exist.
  void shutdown() override {
    std::map<CURL*, std::unique_ptr<requestSlot>> dropped;
    std::vector<std::unique_ptr<requestSlot>> spare;
    std::lock_guard hold(lock_);
    if (closing_) return;
    closing_ = true;
    for (auto& [easy, slot] : running_) curl_multi_remove_handle(multi_, easy);
    dropped.swap(running_);
    // libcurl closes its sockets itself: take them out of the reactor first.
    for (auto& [fd, watched] : sockets_) release(*watched);
    sockets_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    spare.swap(spare_);
    timer_.reset();
  }

  std::unique_ptr<requestSlot> makeSlot() {
    auto slot = std::make_unique<requestSlot>();
    slot->easy.reset(curl_easy_init());
    if (!slot->easy) return nullptr;
    CURL* easy = slot->easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, slot->errorBuffer.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_USERAGENT, "sensorgate/0.1");
    set(CURLOPT_CONNECTTIMEOUT, 30L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 30L);
    set(CURLOPT_TCP_KEEPINTVL, 30L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 200L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SHARE, theCookieJar());
    set(CURLOPT_COOKIEFILE, "");
    set(CURLOPT_WRITEFUNCTION, discardBody);
    set(CURLOPT_HEADERFUNCTION, noteHeader);
    set(CURLOPT_HEADERDATA, slot.get());
    set(CURLOPT_OPENSOCKETFUNCTION, onOpen);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, onClose);
    set(CURLOPT_CLOSESOCKETDATA, this);
    if (rc != CURLE_OK) return nullptr;
    return slot;
  }

  void startLocked(const hopRequest& req, hopHandler handler, asio::any_io_executor home,
                   std::vector<finishedHop>& finished) {
    auto fail = [&](std::string reason) {
      hopResult result;
      result.error = std::move(reason);
      finished.push_back({std::move(handler), std::move(home), std::move(result)});
    };
    if (!multi_ || closing_) return fail("cannot make a request handle");
    std::unique_ptr<requestSlot> slot;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    } else {
      slot = makeSlot();
    }
    if (!slot) return fail("cannot make a request handle");
    if (CURLcode rc = configureRequest(*slot, req, proxy_); rc != CURLE_OK)
      return fail(curlReason(*slot, rc));
    CURL* easy = slot->easy.get();
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK)
      return fail(curl_multi_strerror(rc));
    slot->handler.emplace(std::move(handler));
    slot->home.emplace(std::move(home));
    running_.emplace(easy, std::move(slot));
    drive(CURL_SOCKET_TIMEOUT, 0, finished);
  }

  /// Lets libcurl act on a ready socket (or on its timers) and collects what finished.
  void drive(curl_socket_t fd, int events, std::vector<finishedHop>& finished) {
    if (fd == CURL_SOCKET_TIMEOUT) timeoutNow_ = false;
    int active = 0;
    curl_multi_socket_action(multi_, fd, events, &active);
    // libcurl may ask for an immediate timeout from inside the call; serve it here, a few rounds,
    // then through the timer so that nothing spins under the lock.
    for (int round = 0; timeoutNow_ && round < 4; ++round) {
      timeoutNow_ = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &active);
    }
    if (timeoutNow_) {
      timeoutNow_ = false;
      armTimer(std::chrono::steady_clock::now());
    }

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto found = running_.find(easy);
      if (found == running_.end()) continue;
      std::unique_ptr<requestSlot> slot = std::move(found->second);
      running_.erase(found);
      curl_multi_remove_handle(multi_, easy);

      hopResult result;
      if (code != CURLE_OK) {
        result.error = curlReason(*slot, code);
      } else {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
        char* location = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
          result.redirectUrl = location;
      }
      if (slot->setCookie) boundCookieJar(easy);
      finished.push_back({std::move(*slot->handler), std::move(*slot->home), std::move(result)});
      slot->handler.reset();
      slot->home.reset();
      if (spare_.size() < static_cast<std::size_t>(connectionShare_))
        spare_.push_back(std::move(slot));
    }
    // With nothing running no timer is needed, and a pending one would keep the loop alive.
    if (running_.empty()) cancelTimer();
  }

  /// Resumes the finished requests' coroutines, here when this thread runs their loop.
  static void deliver(std::vector<finishedHop>& finished) {
    for (finishedHop& hop : finished) {
      auto answer = [handler = std::move(hop.handler), result = std::move(hop.result)]() mutable {
        std::move(handler)(std::move(result));
      };
      asio::dispatch(hop.home, std::move(answer));
    }
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* pool, void*) {
    static_cast<httpPool*>(pool)->watch(fd, what);
    return 0;
  }

  static int onTimerChange(CURLM*, long timeoutMs, void* pool) {
    auto& self = *static_cast<httpPool*>(pool);
    if (self.closing_) return 0;
    if (timeoutMs < 0)
      self.cancelTimer();
    else if (timeoutMs == 0)
      self.timeoutNow_ = true;
    else
      self.armTimer(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    if (closing_) return;
    auto found = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == sockets_.end()) return;
      if (owned_.count(fd)) {
        // A connection going back to the pool: it stays registered for its next request, and
        // onClose takes it out. Its waits go, or they would keep an idle loop running.
        stopWaits(*found->second);
        return;
      }
      // libcurl's own sockets (name resolution): it says so before it closes them, so a number
      // reused later is a new socket.
      release(*found->second);
      sockets_.erase(found);
      return;
    }
    if (found == sockets_.end()) {
      auto watched = std::make_shared<watchedSocket>();
      watched->fd = fd;
      auto& descriptor = watched->descriptor.emplace(io_);
      boost::system::error_code ec;
      descriptor.assign(fd, ec);
      if (ec) return;  // left unwatched, the request ends at its timeout
      found = sockets_.emplace(fd, std::move(watched)).first;
    }
    found->second->want = what;
    arm(found->second);
  }

  static void stopWaits(watchedSocket& watched) {
    watched.want = 0;
    watched.armed = {};
    ++watched.epoch;
    if (watched.descriptor) {
      boost::system::error_code ignored;
      watched.descriptor->cancel(ignored);
    }
  }

  static curl_socket_t onOpen(void* pool, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<httpPool*>(pool);
    curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // A record under this number belongs to a socket closed without onClose.
    if (auto stale = self.sockets_.find(fd); stale != self.sockets_.end()) {
      release(*stale->second);
      self.sockets_.erase(stale);
    }
    self.owned_.insert(fd);
    return fd;
  }

  static int onClose(void* pool, curl_socket_t fd) {
    auto& self = *static_cast<httpPool*>(pool);
    if (auto found = self.sockets_.find(fd); found != self.sockets_.end()) {
      release(*found->second);  // while the number is still this socket's
      self.sockets_.erase(found);
    }
    self.owned_.erase(fd);
    return ::close(fd);
  }

  static void release(watchedSocket& watched) {
    if (watched.released) return;
    watched.released = true;
    if (watched.descriptor) {
      watched.descriptor->release();
      watched.descriptor.reset();
    }
  }

  /// Queues a wait for each direction libcurl wants and none is queued for.
  void arm(const std::shared_ptr<watchedSocket>& watched) {
    for (int dir : {0, 1}) {
      const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(watched->want & bit) || watched->armed[dir] > 0) continue;
      ++watched->armed[dir];
      auto ready = [this, watched, dir,
                    epoch = watched->epoch](const boost::system::error_code& ec) {
        onReady(watched, dir, epoch, ec, false);
      };
      watched->descriptor->async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read
                                               : asio::posix::descriptor_base::wait_write,
                                      std::move(ready));
      // The reactor reports readiness by edges, and a wait (unlike a read) is never tried at
      // once: readiness that came before the wait was queued (the answer may already be there)
      // is seen only here.
      pollfd probe{watched->fd, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
      if (::poll(&probe, 1, 0) > 0) {
        auto kick = [this, watched, dir, epoch = watched->epoch] {
          onReady(watched, dir, epoch, {}, true);
        };
        asio::defer(io_, std::move(kick));
      }
    }
  }

  void onReady(const std::shared_ptr<watchedSocket>& watched, int dir, unsigned epoch,
               const boost::system::error_code& ec, bool kick) {
    std::vector<finishedHop> finished;
    {
      std::lock_guard hold(lock_);
      if (watched->released || watched->epoch != epoch || closing_) return;
      if (!kick) --watched->armed[dir];
      const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (watched->want & bit) {
        int events = dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) events |= CURL_CSELECT_ERR;
        drive(watched->fd, events, finished);
      }
      if (!watched->released) arm(watched);
    }
    deliver(finished);
  }

  /// libcurl's timer changes with nearly every call; the event loop's timer is moved only when
  /// libcurl wants to be called sooner than it is set for. Firing early costs a re-arm.
  void armTimer(std::chrono::steady_clock::time_point at) {
    wanted_ = at;
    if (!timer_ || (armedFor_ && *armedFor_ <= at)) return;
    const unsigned generation = ++timerGeneration_;
    armedFor_ = at;
    timer_->expires_at(at);
    auto expired = [this, generation](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      std::vector<finishedHop> finished;
      {
        std::lock_guard hold(lock_);
        if (closing_ || generation != timerGeneration_) return;
        armedFor_.reset();
        if (!wanted_) return;
        if (std::chrono::steady_clock::now() < *wanted_) {
          armTimer(*wanted_);
          return;
        }
        wanted_.reset();
        drive(CURL_SOCKET_TIMEOUT, 0, finished);
      }
      deliver(finished);
    };
    timer_->async_wait(std::move(expired));
  }

  void cancelTimer() {
    wanted_.reset();
    if (!armedFor_) return;
    ++timerGeneration_;
    armedFor_.reset();
    if (timer_) timer_->cancel();
  }

  asio::io_context& io_;
  const long connectionShare_;  // this pool's part of connectionLimit
  proxySettings proxy_;
  std::mutex lock_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  bool timeoutNow_ = false;
  unsigned timerGeneration_ = 0;
  std::optional<std::chrono::steady_clock::time_point> wanted_, armedFor_;
  // Held so that shutdown can destroy them while the loop's own services still exist.
  std::optional<asio::steady_timer> timer_;
  std::map<curl_socket_t, std::shared_ptr<watchedSocket>> sockets_;
  std::set<curl_socket_t> owned_;  // opened through onOpen, closed through onClose
  std::map<CURL*, std::unique_ptr<requestSlot>> running_;
  std::vector<std::unique_ptr<requestSlot>> spare_;
};

asio::execution_context::id httpPool::id;

/// Sends one request with the pool of the caller's io_context; completes on the caller's
/// executor with the result.
template <class Token>
auto asyncHop(const hopRequest& request, Token&& token) {
  auto initiation = [](auto handler, const hopRequest& req) {
    // The tracked executor keeps the caller's io_context running while the answer is awaited.
    asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    // Every caller is a coroutine of the program's (or a test's) io_context.
    auto& io = static_cast<asio::io_context&>(asio::query(home, asio::execution::context));
    asio::use_service<httpPool>(io).start(req, std::move(handler), std::move(home));
  };
  return asio::async_initiate<Token, void(hopResult)>(initiation, token, request);
}

/// scheme://host:port of a URL in lower case, or empty when it cannot be parsed.
std::string origin(const std::string& url) {
  urlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string text;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    text.append(value);
    text.push_back('|');
    curl_free(value);
  }
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void shareHttpConnections(unsigned pools) {
  poolCount.store(std::max(1U, pools));
}

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

asio::awaitable<httpOutcome> httpPost(const std::string& url, const std::string& body,
                                      const std::string& authorization,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  httpOutcome outcome;
  // libcurl would read "http:///write" as the host "write"; a URL without a host is a failure.
  if (url.rfind("http:///", 0) == 0) {
    outcome.error = "POST " + url + ": no host in request URL";
    co_return outcome;
  }
  static const std::string noAuthorization;
  hopRequest req;
  req.url = &url;
  req.body = &body;
  req.authorization = &authorization;
  std::string redirectedTo;  // the URL of the request after a redirect
  std::string firstOrigin;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    req.timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    hopResult answer = co_await asyncHop(req, asio::use_awaitable);
    if (answer.error) {
      outcome.error = "POST " + *req.url + ": " + *answer.error;
      co_return outcome;
    }
    // Our client's rule: statuses run from 100 to 599, one outside would pass for a success or a
    // refusal; a 101 switches to a protocol that no write asked for. Either is no answer.
    if (answer.status < 100 || answer.status > 599 || answer.status == 101) {
      outcome.error =
          "POST " + *req.url + ": no answer: bad status " + std::to_string(answer.status);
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
    if (redirects == 0) firstOrigin = origin(url);
    redirectedTo = std::move(answer.redirectUrl);
    req.url = &redirectedTo;
    req.body = nullptr;
    req.authorization = !firstOrigin.empty() && origin(redirectedTo) == firstOrigin
                            ? &authorization
                            : &noAuthorization;
  }
}

const httpTransport curlHttpTransport{"libcurl", httpPost, shareHttpConnections};

}  // namespace curlclient
