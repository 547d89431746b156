#include "server/interface/index.h"

#include "server/interface/login.h"

boost::asio::awaitable<void> serveIndex(webContext& ctx) {
  servePage(ctx, "server/templates/head.html");
  co_return;
}

boost::asio::awaitable<void> serveChartScript(webContext& ctx) {
  ctx.file("server/templates/uplot/uPlot.iife.min.js");
  co_return;
}

boost::asio::awaitable<void> serveChartStyle(webContext& ctx) {
  ctx.file("server/templates/uplot/uPlot.min.css");
  co_return;
}
