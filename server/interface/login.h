#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/config/config.h"
#include "server/interface/context.h"

class passwordQueue;

/// The small pool that runs bcrypt, away from the network threads.
boost::asio::thread_pool& passwordPool();
/// The thread kept for the password checks of the trusted lane (see passwordQueue).
boost::asio::thread_pool& trustedPasswordPool();
/// The queue of the password pool: 8 checks per client, with a thread of its own for the
/// trusted lane.
passwordQueue& passwordChecks();

/// True when the request is logged in: its session holds "authorised" as true and a "username"
/// that names an account now, with the password the session logged in with. The one test
/// behind serveRoot, serveLogin and requireLogin.
bool isLoggedIn(webContext& ctx);
/// Signs the request's session afresh for the account's new hash and sends it with the answer,
/// so that the browser that changed its password stays logged in while every other session of
/// the account ends.
void keepLoggedIn(webContext& ctx, const std::string& username, const byteField& hash);
/// True when the request carries a valid device token of an account that exists (and has not
/// failed too often since): the browser has logged in here before.
bool isTrustedBrowser(const sessionStore& store, const webRequest& request);
/// A page of the interface (the file at path), which no other site may frame.
void servePage(webContext& ctx, const std::string& path);

boost::asio::awaitable<void> serveRoot(webContext& ctx);
boost::asio::awaitable<void> serveLogin(webContext& ctx);
boost::asio::awaitable<void> postLogin(webContext& ctx);
/// The administration group's guard: a request that is not logged in gets its 307 to "/login"
/// (which starts the response); the router runs the route's handler only when the guard did not
/// start the response.
boost::asio::awaitable<void> requireLogin(webContext& ctx);

/// What a request says of where it comes from, as a browser sends it.
struct requestOrigin {
  std::optional<std::string_view> Origin;
  std::optional<std::string_view> Referer;
  std::optional<std::string_view> FetchSite;  ///< Sec-Fetch-Site
  std::string_view Host;
};

/// True when the request comes from another site: Sec-Fetch-Site says anything but
/// "same-origin" or "none"; or its Origin is "null" or names another host or port than Host;
/// or, without an Origin, its Referer does. A request that says none of these is taken as the
/// browser's own (typed in, a bookmark, or a client that is no browser).
bool crossSiteRequest(const requestOrigin& from);

/// Refuses a cross-site request that changes something (changes, or a POST, PUT, PATCH or
/// DELETE) with 403 {"message":"Forbidden"}; true when it answered. The router calls it for
/// POST /login and for every route of the administration group, before the guard.
bool refuseCrossSite(webContext& ctx, bool changes = false);
boost::asio::awaitable<void> serveLogout(webContext& ctx);
