#include "server/interface/index.h"

boost::asio::awaitable<void> serveIndex(webContext& ctx) {
  ctx.file("server/templates/head.html");
  co_return;
}
