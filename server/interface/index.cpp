/*
 * Serves one fixed page through servePage, which adds the headers against framing.
 */
#include "server/interface/index.h"

#include "server/interface/login.h"

boost::asio::awaitable<void> serveIndex(webContext& ctx) {
  servePage(ctx, "server/templates/head.html");
  co_return;
}
