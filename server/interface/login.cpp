#include "server/interface/login.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/config/config.h"
#include "server/config/password.h"
#include "server/interface/passwordqueue.h"
#include "server/interface/webmetrics.h"
#include "server/utils/listener.h"
#include "server/utils/random.h"
#include "server/utils/text.h"

namespace asio = boost::asio;

namespace {

constexpr const char* loginPage = "server/templates/login.html";

struct authority {
  std::string host;
  std::string port;
};

// host[:port], with an IPv6 literal in brackets; the port stays empty when none is written.
std::optional<authority> splitAuthority(std::string_view text) {
  authority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lowerAscii(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    out.host = lowerAscii(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = std::string(rest.substr(1));
    if (out.port.empty()) return std::nullopt;
    for (char c : out.port)
      if (c < '0' || c > '9') return std::nullopt;
    while (out.port.size() > 1 && out.port.front() == '0') out.port.erase(0, 1);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool isStateChanging(http::verb method) {
  return method == http::verb::post || method == http::verb::put || method == http::verb::patch ||
         method == http::verb::delete_;
}

// Same origin means the same host and port; the scheme is left out because this server speaks
// plain HTTP and a front proxy may terminate TLS for it.
bool sameOrigin(std::string_view origin, std::string_view host) {
  auto schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  std::string scheme = lowerAscii(origin.substr(0, schemeEnd));
  std::string_view rest = origin.substr(schemeEnd + 3);
  // A Referer goes on with a path, a query or a fragment; an Origin ends here.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto from = splitAuthority(rest);
  auto to = splitAuthority(host);
  if (!from || !to) return false;
  if (from->port.empty()) {
    if (scheme == "http")
      from->port = "80";
    else if (scheme == "https")
      from->port = "443";
    else
      return false;
  }
  // A Host header without a port names the default port of the scheme the browser used: a TLS
  // front proxy that keeps the Host header forwards "Host: gate.example" for https://gate.example.
  if (to->port.empty()) to->port = from->port == "443" && scheme == "https" ? "443" : "80";
  return from->host == to->host && from->port == to->port;
}

// The stored hash of the account, when there is one.
byteField accountHash(const std::string& name) {
  stateHold hold;
  auto it = config.Admins.find(name);
  if (it == config.Admins.end()) return std::nullopt;
  return it->second.Hash;
}

// What a session carries to tie it to the account's password as it is now.
void bindSession(webContext& ctx, webSession& session, const std::string& username,
                 const byteField& hash) {
  session.Options = sessionOptions{"/", 604800, true};
  session.Values.insert_or_assign(std::string(sessionLoginName), RandString(22));
  session.Values.insert_or_assign("username", username);
  session.Values.insert_or_assign("authorised", true);
  session.Values.insert_or_assign(std::string(sessionFingerprintName),
                                  sessionFingerprint(*ctx.Sessions, hash.value_or("")));
}

// A device token whose logins keep failing is in a stranger's hands: after strikeLimit failures
// in a row it earns nothing more until a login with the password succeeds (which brings a new
// token). Held in memory, for at most tokenLimit tokens.
class deviceStrikes {
 public:
  bool struckOut(const std::string& nonce) const {
    std::lock_guard guard(lock_);
    auto it = failures_.find(nonce);
    return it != failures_.end() && it->second >= strikeLimit;
  }
  void failed(const std::string& nonce) {
    std::lock_guard guard(lock_);
    if (failures_.size() >= tokenLimit && !failures_.contains(nonce)) failures_.clear();
    ++failures_[nonce];
  }
  void succeeded(const std::string& nonce) {
    std::lock_guard guard(lock_);
    failures_.erase(nonce);
  }

 private:
  static constexpr int strikeLimit = 5;
  static constexpr std::size_t tokenLimit = 10000;
  mutable std::mutex lock_;
  std::unordered_map<std::string, int> failures_;  // guarded by lock_
};

deviceStrikes& strikes() {
  static deviceStrikes all;
  return all;
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

bool crossSiteRequest(const requestOrigin& from) {
  // Browsers set Sec-Fetch-Site themselves, and no page can change it; a same-site request comes
  // from another origin all the same (a neighbour's subdomain, another port).
  if (from.FetchSite && *from.FetchSite != "same-origin" && *from.FetchSite != "none") return true;
  if (from.Origin) return *from.Origin == "null" || !sameOrigin(*from.Origin, from.Host);
  // Without Origin (older browsers, or a GET), the Referer tells the page the request came from.
  if (from.Referer) return !sameOrigin(*from.Referer, from.Host);
  return false;
}

asio::thread_pool& passwordPool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::thread_pool& trustedPasswordPool() {
  static asio::thread_pool pool(1);
  return pool;
}

passwordQueue& passwordChecks() {
  static passwordQueue queue(passwordPool(), 8, &trustedPasswordPool());
  return queue;
}

// A cookie outlives the account it names and the password it logged in with: it counts only
// while that account exists with that password, so deleting an account or changing its password
// ends its sessions at once (a new account of the same name has another hash).
bool isLoggedIn(webContext& ctx) {
  const webSession& session = lookupSession(ctx);
  if (!sessionAuthorised(session) || !ctx.Sessions) return false;
  auto username = sessionUsername(session);
  auto mark = session.Values.find(std::string(sessionFingerprintName));
  if (!username || mark == session.Values.end() ||
      !std::holds_alternative<std::string>(mark->second))
    return false;
  auto hash = accountHash(*username);
  if (!hash) return false;
  const std::string& carried = std::get<std::string>(mark->second);
  std::string expected = sessionFingerprint(*ctx.Sessions, *hash);
  return !expected.empty() && expected == carried;
}

void keepLoggedIn(webContext& ctx, const std::string& username, const byteField& hash) {
  if (!ctx.Sessions) return;
  webSession& session = lookupSession(ctx);
  bindSession(ctx, session, username, hash);
  errCheck(saveSession(ctx, session), "Failed to save session");
}

bool isTrustedBrowser(const sessionStore& store, const webRequest& request) {
  auto token = requestDeviceToken(store, request, nowSeconds());
  return token && !strikes().struckOut(token->Nonce) && accountHash(token->Username);
}

void servePage(webContext& ctx, const std::string& path) {
  ctx.file(path);
  // Pages of the administration are never framed by another site (clickjacking).
  ctx.Response.set("Content-Security-Policy", "frame-ancestors 'none'");
  ctx.Response.set(http::field::x_frame_options, "DENY");
}

asio::awaitable<void> serveRoot(webContext& ctx) {
  ctx.redirect(307, isLoggedIn(ctx) ? "/admin" : "/login");
  co_return;
}

asio::awaitable<void> serveLogin(webContext& ctx) {
  if (isLoggedIn(ctx))
    ctx.redirect(307, "/admin");
  else
    servePage(ctx, loginPage);
  co_return;
}

// Every failed login costs one bcrypt check whatever failed (see verifyLogin), and waits its
// turn among the clients; a client with too many checks waiting fails at once, exactly as a
// wrong password fails.
asio::awaitable<void> postLogin(webContext& ctx) {
  std::string username = ctx.formValue("username");
  std::string password = ctx.formValue("password");
  std::optional<configAdmin> account;
  {
    stateHold hold;
    auto it = config.Admins.find(username);
    if (it != config.Admins.end()) account = it->second;
  }
  // A browser that logged in to this account before checks in the trusted lane, under its
  // token's own share; any other login waits its turn with its address and network.
  std::optional<deviceToken> token;
  if (ctx.Sessions) token = requestDeviceToken(*ctx.Sessions, ctx.Request, nowSeconds());
  if (token && token->Username != username) token.reset();
  const bool trusted = token && !strikes().struckOut(token->Nonce);
  passwordOwner owner =
      trusted ? passwordOwner("device " + token->Nonce, {}, true)
              : passwordOwner(clientOf(ctx.RemoteAddress), clientGroupOf(ctx.RemoteAddress), false);
  auto check = [account, password] { return verifyLogin(account ? &*account : nullptr, password); };
  // A connection closed while its check waits takes the check back: it holds its descriptor
  // only as long as that takes. The number is only stored when the check is queued (that runs
  // under the queue's lock); the closing, which may come at once, reads it.
  auto waiting = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (ctx.WhenClosed)
    ctx.WhenClosed([waiting] {
      if (const std::uint64_t id = waiting->load()) passwordChecks().withdraw(id);
    });
  std::function<void(std::uint64_t)> queued = [waiting](std::uint64_t id) { waiting->store(id); };
  auto checked =
      co_await checkInTurn(passwordChecks(), std::move(owner), std::move(check), std::move(queued));
  if (ctx.WhenClosed) ctx.WhenClosed({});
  const bool verified = checked && *checked;
  countLogin(verified);
  // verifyLogin never accepts a missing account; the test of account says so to the reader too.
  if (!verified || !account) {
    if (token) strikes().failed(token->Nonce);
    if (ctx.Logger) ctx.Logger->print("User %s failed to login\n", username);
    servePage(ctx, loginPage);
    co_return;
  }
  if (token) strikes().succeeded(token->Nonce);
  if (ctx.Logger) ctx.Logger->print("User %s successfully logged in\n", username);
  webSession& session = lookupSession(ctx);
  if (ctx.Sessions) bindSession(ctx, session, account->Username, account->Hash);
  errCheck(saveSession(ctx, session), "Failed to save session");
  errCheck(saveDeviceToken(ctx, account->Username), "Failed to save the device token");
  ctx.redirect(307, "/admin");
}

asio::awaitable<void> requireLogin(webContext& ctx) {
  if (!isLoggedIn(ctx)) ctx.redirect(307, "/login");
  co_return;
}

// Browsers say where a request comes from (Sec-Fetch-Site, Origin, Referer); a cookie-carrying
// request from another site must not change anything here.
bool refuseCrossSite(webContext& ctx, bool changes) {
  if (!changes && !isStateChanging(ctx.Request.method())) return false;
  auto field = [&ctx](auto name) -> std::optional<std::string_view> {
    auto it = ctx.Request.find(name);
    if (it == ctx.Request.end()) return std::nullopt;
    return it->value();
  };
  requestOrigin from;
  from.Origin = field(http::field::origin);
  from.Referer = field(http::field::referer);
  from.FetchSite = field("Sec-Fetch-Site");
  from.Host = field(http::field::host).value_or(std::string_view());
  if (!crossSiteRequest(from)) return false;
  boost::json::object body;
  body["message"] = "Forbidden";
  ctx.json(403, body);
  return true;
}

// The login is refused from now on, should a copy of its cookie come back, after a restart too;
// the logged-out cookie sent now carries no login of its own.
asio::awaitable<void> serveLogout(webContext& ctx) {
  webSession& session = lookupSession(ctx);
  if (ctx.Sessions) errCheck(revokeSession(*ctx.Sessions, session), "Failed to keep the logout");
  session.Values.erase(std::string(sessionLoginName));
  session.Values.insert_or_assign("authorised", false);
  errCheck(saveSession(ctx, session), "Failed to save session");
  ctx.redirect(307, "/login");
  co_return;
}
