#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/interface/context.h"

/// The administration page, "server/templates/head.html".
boost::asio::awaitable<void> serveIndex(webContext& ctx);

/// The chart library the administration page draws a board's history with, and its style sheet:
/// files of a fixed list under "server/templates/uplot", read at run time like the pages.
boost::asio::awaitable<void> serveChartScript(webContext& ctx);
boost::asio::awaitable<void> serveChartStyle(webContext& ctx);
