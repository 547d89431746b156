#include "server/server/forwarder.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/config/config.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/errors.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;

namespace {

constexpr auto exchangeLimit = std::chrono::seconds(120);
constexpr int maxRedirects = 10;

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
  std::string proxy;    // empty: none
  std::string noProxy;  // empty: no exceptions
};

/// What the client thread learnt from one request.
struct hopResult {
  errorValue error;  // the library's reason when the request failed
  long status = 0;
  std::string redirectUrl;
};

/// A request in the hands of the client thread, from submission to completion.
struct pendingHop {
  hopRequest request;
  easyHandle easy;
  headerList headers;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  std::function<void(hopResult)> done;  // called once, on the client thread
};

/// The one HTTP client of the process: a multi handle (which keeps the connection pool) driven by
/// its own thread, and the cookie jar shared by every request.
struct httpClient {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex queueLock;
  std::vector<std::unique_ptr<pendingHop>> queue;

  std::map<CURL*, std::unique_ptr<pendingHop>> running;  // client thread only
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* client) {
  static_cast<httpClient*>(client)->shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* client) {
  static_cast<httpClient*>(client)->shareLocks[data].unlock();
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

CURLcode configureHop(httpClient& client, pendingHop& hop) {
  CURL* easy = hop.easy.get();
  const hopRequest& req = hop.request;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };

  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_ERRORBUFFER, hop.errorBuffer.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_USERAGENT, "sensorgate/0.1");
  set(CURLOPT_TIMEOUT_MS, req.timeoutMs);
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 200L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SHARE, client.share);
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_WRITEFUNCTION, discardBody);

  // An explicit proxy, empty for none, keeps libcurl's own reading of ALL_PROXY out.
  set(CURLOPT_PROXY, req.proxy.c_str());
  set(CURLOPT_NOPROXY, req.noProxy.empty() ? nullptr : req.noProxy.c_str());

  // The database gets no Content-Type at all (libcurl would add a form type for a POST body)
  // and no Expect: 100-continue round trip.
  curl_slist* list = nullptr;
  for (const char* line : {"Content-Type:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(list, line);
    if (!grown) {
      curl_slist_free_all(list);
      return CURLE_OUT_OF_MEMORY;
    }
    list = grown;
  }
  hop.headers.reset(list);
  if (!req.authorization.empty()) {
    curl_slist* grown = curl_slist_append(list, req.authorization.c_str());
    if (!grown) return CURLE_OUT_OF_MEMORY;
  }
  set(CURLOPT_HTTPHEADER, hop.headers.get());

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

std::string curlReason(const pendingHop& hop, CURLcode code) {
  if (hop.errorBuffer[0] != '\0') return hop.errorBuffer.data();
  return curl_easy_strerror(code);
}

void startHop(httpClient& client, std::unique_ptr<pendingHop> hop) {
  hop->easy.reset(curl_easy_init());
  if (!hop->easy) {
    hop->done(failedHop("cannot make a request handle"));
    return;
  }
  if (CURLcode rc = configureHop(client, *hop); rc != CURLE_OK) {
    hop->done(failedHop(curlReason(*hop, rc)));
    return;
  }
  if (CURLMcode rc = curl_multi_add_handle(client.multi, hop->easy.get()); rc != CURLM_OK) {
    hop->done(failedHop(curl_multi_strerror(rc)));
    return;
  }
  CURL* easy = hop->easy.get();
  client.running.emplace(easy, std::move(hop));
}

void finishHop(httpClient& client, CURL* easy, CURLcode code) {
  auto found = client.running.find(easy);
  if (found == client.running.end()) return;
  std::unique_ptr<pendingHop> hop = std::move(found->second);
  client.running.erase(found);
  curl_multi_remove_handle(client.multi, easy);

  hopResult result;
  if (code != CURLE_OK) {
    result.error = curlReason(*hop, code);
  } else {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      result.redirectUrl = location;
  }
  hop->done(std::move(result));
}

[[noreturn]] void runClient(httpClient& client) {
  for (;;) {
    std::vector<std::unique_ptr<pendingHop>> fresh;
    {
      std::lock_guard hold(client.queueLock);
      fresh.swap(client.queue);
    }
    for (auto& hop : fresh) startHop(client, std::move(hop));

    int active = 0;
    curl_multi_perform(client.multi, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(client.multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      finishHop(client, easy, code);
    }
    curl_multi_poll(client.multi, nullptr, 0, 1000, nullptr);
  }
}

httpClient& theClient() {
  // Made once and never destroyed: its thread serves the process until it ends.
  static httpClient* client = [] {
    initForwarder();
    auto* made = new httpClient;
    made->share = curl_share_init();
    curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(made->share, CURLSHOPT_USERDATA, made);
    curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    made->multi = curl_multi_init();
    curl_multi_setopt(made->multi, CURLMOPT_MAXCONNECTS, 100L);
    std::thread(runClient, std::ref(*made)).detach();
    return made;
  }();
  return *client;
}

void submitHop(std::unique_ptr<pendingHop> hop) {
  httpClient& client = theClient();
  {
    std::lock_guard hold(client.queueLock);
    client.queue.push_back(std::move(hop));
  }
  curl_multi_wakeup(client.multi);
}

/// Sends one request on the client thread; completes on the caller's executor with the result.
template <class Token>
auto asyncHop(hopRequest request, Token&& token) {
  auto initiation = [](auto handler, hopRequest req) {
    // The tracked executor keeps the caller's io_context running while the answer is awaited.
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto hop = std::make_unique<pendingHop>();
    hop->request = std::move(req);
    hop->done = [executor, shared](hopResult result) {
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    };
    submitHop(std::move(hop));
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
    // libcurl itself reads only the lower-case http_proxy; the upper-case names count as well.
    req.proxy = isHttps(req.url) ? environment("HTTPS_PROXY", "https_proxy")
                                 : environment("HTTP_PROXY", "http_proxy");
    req.noProxy = environment("NO_PROXY", "no_proxy");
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
      std::lock_guard hold(stateLock);
      influx = config.Influx;
    }
    if (!influx) co_return;

    std::int64_t stamp = nowUnixNanos();
    std::string body = influxBody(msg, stamp);
    std::string authorization =
        "Authorization: Basic " + base64Encode(influx->Username + ":" + influx->Password);
    std::string url = "http://" + influx->Domain + "/write?db=" + influx->Database;

    exchangeOutcome outcome =
        co_await postFollowingRedirects(std::move(url), std::move(body), std::move(authorization));
    errCheckPanic(outcome.error, "Failed send to influx server");
    if (outcome.status > 300) consolePrint("Influx server returned code %d\n", outcome.status);
  } catch (...) {
    logPanic(std::current_exception());
  }
}
