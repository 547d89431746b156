#include "server/interface/handlers.h"

boost::asio::awaitable<void> serveIndex(webContext& ctx) {
  ctx.file("server/templates/head.html");
  co_return;
}
