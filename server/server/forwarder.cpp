#include "server/server/forwarder.h"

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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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

#include "server/config/config.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/errors.h"
#include "server/utils/metrics.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;

namespace {

constexpr auto exchangeLimit = std::chrono::seconds(120);
constexpr int maxRedirects = 10;
constexpr long idleConnectionLimit = 100;  // connections held for reuse, and in use at once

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

/// One request of an exchange (the first POST or a GET that follows a redirect).
struct hopRequest {
  std::string url;
  bool post = false;
  std::string body;
  std::string authorization;  // a whole header line, or empty for none
  long timeoutMs = 0;
};

/// What the client learnt from one request.
struct hopResult {
  errorValue error;  // the library's reason when the request failed
  long status = 0;
  std::string redirectUrl;
};

/// Hands a result to the waiting coroutine, on its own executor.
using hopCompletion = std::function<void(hopResult)>;

/// The proxy variables, read once when a client is made.
struct proxySettings {
  std::string http, https, noProxy;  // empty: none
};

/// A reusable request handle with the options every request shares already set.
struct easySlot {
  easyHandle easy;
  headerList headers;
  std::optional<std::string> headersFor;  // the authorization line the list was built with
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

/// A request from submission to completion.
struct pendingHop {
  std::unique_ptr<easySlot> slot;
  hopRequest request;
  hopCompletion done;
};

struct finishedHop {
  hopCompletion done;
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
    initForwarder();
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

std::string environment(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper); value && *value) return value;
  if (const char* value = std::getenv(lower); value && *value) return value;
  return {};
}

bool isHttps(const std::string& url) {
  return url.rfind("https:", 0) == 0;
}

std::unique_ptr<easySlot> makeSlot() {
  auto slot = std::make_unique<easySlot>();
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
  if (rc != CURLE_OK) return nullptr;
  return slot;
}

/// The settings that differ between requests; the rest stay from makeSlot.
CURLcode configureHop(easySlot& slot, const hopRequest& req, const proxySettings& proxy) {
  CURL* easy = slot.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  slot.errorBuffer[0] = '\0';
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_TIMEOUT_MS, req.timeoutMs);

  // An explicit proxy, empty for none, keeps libcurl's own reading of ALL_PROXY out.
  set(CURLOPT_PROXY, isHttps(req.url) ? proxy.https.c_str() : proxy.http.c_str());
  set(CURLOPT_NOPROXY, proxy.noProxy.empty() ? nullptr : proxy.noProxy.c_str());

  if (slot.headersFor != req.authorization) {
    // The database gets no Content-Type at all (libcurl would add a form type for a POST body)
    // and no Expect: 100-continue round trip.
    slot.headersFor.reset();
    slot.headers.reset();
    curl_slist* list = nullptr;
    for (const char* line : {"Content-Type:", "Expect:", req.authorization.c_str()}) {
      if (!*line) continue;
      curl_slist* grown = curl_slist_append(list, line);
      if (!grown) {
        curl_slist_free_all(list);
        return CURLE_OUT_OF_MEMORY;
      }
      list = grown;
    }
    slot.headers.reset(list);
    slot.headersFor = req.authorization;
  }
  set(CURLOPT_HTTPHEADER, slot.headers.get());

  if (req.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return rc;
}

hopResult failedHop(std::string reason) {
  hopResult result;
  result.error = std::move(reason);
  return result;
}

std::string curlReason(const easySlot& slot, CURLcode code) {
  if (slot.errorBuffer[0] != '\0') return slot.errorBuffer.data();
  return curl_easy_strerror(code);
}

/// One part of an io_context's HTTP client. Requests run on the event loop itself: libcurl
/// reports which sockets it waits for, the loop's reactor watches them, and whichever io thread
/// sees one ready drives libcurl and resumes the finished request's coroutine, so a write
/// crosses no thread. One lock guards the multi handle and everything below (libcurl's callbacks
/// run inside the calls made under it); work that finds it taken is left to its holder.
class clientShard {
 public:
  // connections: this shard's part of the idle connections held for reuse; it keeps as many idle
  // request handles.
  clientShard(asio::io_context& io, long connections) : io_(io), spareLimit_(connections) {
    // libcurl itself reads only the lower-case http_proxy; the upper-case names count as well.
    proxy_.http = environment("HTTP_PROXY", "http_proxy");
    proxy_.https = environment("HTTPS_PROXY", "https_proxy");
    proxy_.noProxy = environment("NO_PROXY", "no_proxy");
    timer_.emplace(io_);
    theCookieJar();
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connections);
    // No more connections in use than are kept: the descriptors set aside for the database
    // client are a fixed number, so that floods of boards or browsers cannot starve it. Further
    // requests wait in libcurl for a free connection.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimerChange);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  /// Starts the request; done runs once, never inside this call.
  void start(hopRequest req, hopCompletion done) {
    auto begin = [this, req = std::move(req),
                  done = std::move(done)](std::vector<finishedHop>& finished) mutable {
      if (!multi_ || closing_)
        finished.push_back({std::move(done), failedHop("cannot make a request handle")});
      else
        startLocked(std::move(req), std::move(done), finished);
    };
    // Results are handed over later, so that the caller's initiation never resumes it inline.
    act(std::move(begin), false);
  }

  clientShard(const clientShard&) = delete;
  clientShard& operator=(const clientShard&) = delete;
  // Asio may destroy a client made twice by racing first users without shutting it down.
  ~clientShard() { shutdown(); }

  /// Drops every request and connection while the event loop's services still exist.
  void shutdown() {
    std::map<CURL*, std::unique_ptr<pendingHop>> dropped;
    std::vector<std::unique_ptr<easySlot>> spare;
    std::vector<clientAction> queued;
    {
      std::lock_guard hold(lock_);
      if (closing_) return;
      {
        std::lock_guard queue(queueLock_);
        queued.swap(actions_);
      }
      closing_ = true;
      for (auto& [easy, hop] : running_) curl_multi_remove_handle(multi_, easy);
      dropped.swap(running_);
      // libcurl closes its sockets itself: take them out of the reactor first.
      for (auto& [fd, watched] : sockets_) release(*watched);
      sockets_.clear();
      if (multi_) curl_multi_cleanup(multi_);
      multi_ = nullptr;
      spare.swap(spare_);
      timer_.reset();
    }
  }

 private:
  using clientAction = std::function<void(std::vector<finishedHop>&)>;

  /// Runs the action under the lock: now, or, when another thread holds the lock, by that thread
  /// before it lets go. An io thread never sleeps on another's libcurl call (which sends and
  /// receives under the lock); a queue of waiters on one mutex would hand it on at the pace of
  /// thread wake-ups.
  void act(clientAction action, bool resumeInline) {
    {
      std::lock_guard hold(queueLock_);
      actions_.push_back(std::move(action));
    }
    for (;;) {
      std::unique_lock hold(lock_, std::try_to_lock);
      if (!hold.owns_lock()) return;  // the holder sees the action after its own
      std::vector<finishedHop> finished;
      for (;;) {
        std::vector<clientAction> batch;
        {
          std::lock_guard queued(queueLock_);
          batch.swap(actions_);
        }
        if (batch.empty()) break;
        for (clientAction& next : batch) next(finished);
      }
      hold.unlock();
      deliver(finished, resumeInline);
      // An action queued after our last look, while we held the lock, found it taken.
      std::lock_guard queued(queueLock_);
      if (actions_.empty()) return;
    }
  }

  void deliver(std::vector<finishedHop>& finished, bool resumeInline) {
    for (finishedHop& hop : finished) {
      if (resumeInline) {
        hop.done(std::move(hop.result));
      } else {
        auto handOver = [hop = std::move(hop)]() mutable { hop.done(std::move(hop.result)); };
        asio::post(io_, std::move(handOver));
      }
    }
  }

  void startLocked(hopRequest req, hopCompletion done, std::vector<finishedHop>& finished) {
    std::unique_ptr<easySlot> slot;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    } else {
      slot = makeSlot();
      if (slot) {
        CURL* easy = slot->easy.get();
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpen);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
      }
    }
    if (!slot) {
      finished.push_back({std::move(done), failedHop("cannot make a request handle")});
      return;
    }
    auto hop = std::make_unique<pendingHop>();
    hop->slot = std::move(slot);
    hop->request = std::move(req);
    hop->done = std::move(done);
    // The handle points into hop->request (URL, body) until the request is done.
    if (CURLcode rc = configureHop(*hop->slot, hop->request, proxy_); rc != CURLE_OK) {
      finished.push_back({std::move(hop->done), failedHop(curlReason(*hop->slot, rc))});
      return;
    }
    CURL* easy = hop->slot->easy.get();
    running_.emplace(easy, std::move(hop));
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      auto found = running_.find(easy);
      finished.push_back({std::move(found->second->done), failedHop(curl_multi_strerror(rc))});
      running_.erase(found);
      return;
    }
    drive(CURL_SOCKET_TIMEOUT, 0, finished);
  }

  /// Lets libcurl act on a ready socket (or on its timers) and collects what finished.
  void drive(curl_socket_t fd, int events, std::vector<finishedHop>& finished) {
    if (fd == CURL_SOCKET_TIMEOUT) timeoutNow_ = false;
    int active = 0;
    curl_multi_socket_action(multi_, fd, events, &active);
    // libcurl asks for an immediate timeout from inside the call; serve it here, a few rounds,
    // then through the timer so that nothing spins under the lock.
    for (int round = 0; timeoutNow_ && round < 4; ++round) {
      timeoutNow_ = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &active);
    }
    if (timeoutNow_) {
      timeoutNow_ = false;
      wanted_ = std::chrono::steady_clock::now();
      armTimer(*wanted_);
    }

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      auto found = running_.find(easy);
      if (found == running_.end()) continue;
      std::unique_ptr<pendingHop> hop = std::move(found->second);
      running_.erase(found);
      curl_multi_remove_handle(multi_, easy);

      hopResult result;
      if (code != CURLE_OK) {
        result.error = curlReason(*hop->slot, code);
      } else {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
        char* location = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
          result.redirectUrl = location;
      }
      if (spare_.size() < spareLimit_) spare_.push_back(std::move(hop->slot));
      finished.push_back({std::move(hop->done), std::move(result)});
    }
    // With nothing running no timer is needed, and a pending one would keep the loop alive.
    if (running_.empty()) cancelTimer();
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* client, void*) {
    static_cast<clientShard*>(client)->watch(fd, what);
    return 0;
  }

  static int onTimerChange(CURLM*, long timeoutMs, void* client) {
    auto& self = *static_cast<clientShard*>(client);
    if (self.closing_) return 0;
    if (timeoutMs == 0)
      self.timeoutNow_ = true;
    else
      self.wantTimeout(timeoutMs);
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

  static curl_socket_t onOpen(void* shard, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<clientShard*>(shard);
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

  static int onClose(void* shard, curl_socket_t fd) {
    auto& self = *static_cast<clientShard*>(shard);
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
      // The reactor reports readiness by edges: one that came before the wait was queued (the
      // answer may already be there, or arrived as the socket was registered) is seen only here.
      pollfd probe{watched->fd, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
      if (::poll(&probe, 1, 0) > 0) {
        auto kick = [this, watched, dir, epoch = watched->epoch] {
          onReady(watched, dir, epoch, {}, true);
        };
        asio::post(io_, std::move(kick));
      }
    }
  }

  void onReady(const std::shared_ptr<watchedSocket>& watched, int dir, unsigned epoch,
               const boost::system::error_code& ec, bool kick) {
    auto ready = [this, watched, dir, epoch, ec, kick](std::vector<finishedHop>& finished) {
      if (watched->released || watched->epoch != epoch || closing_) return;
      if (!kick) --watched->armed[dir];
      const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (watched->want & bit) {
        int events = dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) events |= CURL_CSELECT_ERR;
        drive(watched->fd, events, finished);
      }
      if (!watched->released) arm(watched);
    };
    act(std::move(ready), true);
  }

  /// libcurl's timer changes with nearly every call; the event loop's timer is moved only when
  /// libcurl wants to be called sooner than it is set for. Firing early costs a re-arm.
  void wantTimeout(long timeoutMs) {
    if (timeoutMs < 0) {
      wanted_.reset();
      return;
    }
    wanted_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!armedFor_ || *armedFor_ > *wanted_) armTimer(*wanted_);
  }

  void armTimer(std::chrono::steady_clock::time_point at) {
    if (!timer_) return;
    const unsigned generation = ++timerGeneration_;
    armedFor_ = at;
    timer_->expires_at(at);
    auto expired = [this, generation](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      auto fire = [this, generation](std::vector<finishedHop>& finished) {
        if (closing_ || generation != timerGeneration_) return;
        armedFor_.reset();
        if (!wanted_) return;
        if (std::chrono::steady_clock::now() < *wanted_) {
          armTimer(*wanted_);
          return;
        }
        wanted_.reset();
        drive(CURL_SOCKET_TIMEOUT, 0, finished);
      };
      act(std::move(fire), true);
    };
    timer_->async_wait(std::move(expired));
  }

  void cancelTimer() {
    ++timerGeneration_;
    wanted_.reset();
    armedFor_.reset();
    if (timer_) timer_->cancel();
  }

  asio::io_context& io_;
  proxySettings proxy_;
  std::mutex lock_;
  std::mutex queueLock_;  // guards actions_ only
  std::vector<clientAction> actions_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  bool timeoutNow_ = false;
  unsigned timerGeneration_ = 0;
  std::optional<std::chrono::steady_clock::time_point> wanted_, armedFor_;
  // Held so that shutdown can destroy them while the loop's own services still exist.
  std::optional<asio::steady_timer> timer_;
  std::map<curl_socket_t, std::shared_ptr<watchedSocket>> sockets_;
  std::set<curl_socket_t> owned_;  // opened through onOpen, closed through onClose
  std::map<CURL*, std::unique_ptr<pendingHop>> running_;
  std::vector<std::unique_ptr<easySlot>> spare_;
  std::size_t spareLimit_;
};

/// The HTTP client of one io_context: a few independent shards, so that io threads seldom
/// meet on one lock. A thread starts its requests in the shard of its number; a request then
/// stays in its shard, whichever thread its answer reaches.
class httpClient : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit httpClient(asio::io_context& io) : asio::execution_context::service(io) {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // The shards share the limit of idle connections, so that the process holds at most that
    // many in all.
    const long share = idleConnectionLimit / count;
    for (unsigned i = 0; i < count; ++i)
      shards_.push_back(std::make_unique<clientShard>(io, share));
  }

  void start(hopRequest req, hopCompletion done) {
    static std::atomic<unsigned> threadsSeen = 0;
    thread_local const unsigned threadNumber = threadsSeen++;
    shards_[threadNumber % shards_.size()]->start(std::move(req), std::move(done));
  }

 private:
  void shutdown() override {
    for (auto& shard : shards_) shard->shutdown();
  }

  std::vector<std::unique_ptr<clientShard>> shards_;
};

asio::execution_context::id httpClient::id;

/// Sends one request with the client of the caller's io_context; completes on the caller's
/// executor with the result.
template <class Token>
auto asyncHop(hopRequest request, Token&& token) {
  auto initiation = [](auto handler, hopRequest req) {
    // The tracked executor keeps the caller's io_context running while the answer is awaited.
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    hopCompletion done = [executor, shared](hopResult result) {
      auto resume = [shared, result = std::move(result)]() mutable {
        (*shared)(std::move(result));
      };
      asio::dispatch(executor, std::move(resume));
    };
    // Every caller is a coroutine of the program's (or a test's) io_context.
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    asio::use_service<httpClient>(io).start(std::move(req), std::move(done));
  };
  return asio::async_initiate<Token, void(hopResult)>(initiation, token, std::move(request));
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

/// The outcome of a whole exchange: the status of the last answer, or why it failed.
struct exchangeOutcome {
  errorValue error;
  long status = 0;
};

asio::awaitable<exchangeOutcome> postFollowingRedirects(std::string url, std::string body,
                                                        std::string authorization) {
  const auto deadline = std::chrono::steady_clock::now() + exchangeLimit;
  // libcurl would read "http:///write" as the host "write"; a URL without a host is a failure.
  if (url.rfind("http:///", 0) == 0) {
    exchangeOutcome outcome;
    outcome.error = "POST " + url + ": no host in request URL";
    co_return outcome;
  }
  const std::string firstOrigin = origin(url);
  hopRequest req;
  req.url = std::move(url);
  req.post = true;
  req.body = std::move(body);
  req.authorization = authorization;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    req.timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    std::string requested = req.url;
    hopResult answer = co_await asyncHop(std::move(req), asio::use_awaitable);
    exchangeOutcome outcome;
    if (answer.error) {
      outcome.error = "POST " + requested + ": " + *answer.error;
      co_return outcome;
    }
    bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303;
    if (!redirect || answer.redirectUrl.empty()) {
      outcome.status = answer.status;
      co_return outcome;
    }
    if (redirects == maxRedirects) {
      outcome.error = "POST " + requested + ": stopped after 10 redirects";
      co_return outcome;
    }

    // Credentials go only where they were meant to: a redirect to another scheme, host or port
    // is followed without the Authorization header.
    req = hopRequest{};
    req.url = std::move(answer.redirectUrl);
    if (origin(req.url) == firstOrigin && !firstOrigin.empty()) req.authorization = authorization;
  }
}

}  // namespace

void initForwarder() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string influxBody(const serverMsg& msg, std::int64_t stamp) {
  std::string id = std::to_string(msg.id);
  std::string at = std::to_string(stamp);
  return "accelerometer,board=" + id + " value=" + std::to_string(msg.acc) + " " + at + "\n" +
         "light,board=" + id + " value=" + (msg.light ? "1" : "0") + " " + at;
}

asio::awaitable<void> sendData(const serverMsg& msg) {
  try {
    std::optional<configInflux> influx;
    {
      stateHold hold;
      influx = config.Influx;
    }
    if (!influx) co_return;

    std::int64_t stamp = nowUnixNanos();
    std::string body = influxBody(msg, stamp);
    std::string authorization =
        "Authorization: Basic " + base64Encode(influx->Username + ":" + influx->Password);
    std::string url = "http://" + influx->Domain + "/write?db=" + influx->Database;

    const auto sent = std::chrono::steady_clock::now();
    exchangeOutcome outcome =
        co_await postFollowingRedirects(std::move(url), std::move(body), std::move(authorization));
    countDatabaseWrite(outcome.error                                   ? databaseOutcome::failed
                       : outcome.status >= 200 && outcome.status < 300 ? databaseOutcome::ok
                                                                       : databaseOutcome::refused,
                       std::chrono::steady_clock::now() - sent);
    errCheckPanic(outcome.error, "Failed send to influx server");
    if (outcome.status > 300) consoleError("Influx server returned code %d\n", outcome.status);
  } catch (...) {
    logPanic(std::current_exception());
  }
}
