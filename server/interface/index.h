#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/interface/context.h"

/// The administration page, "server/templates/head.html".
boost::asio::awaitable<void> serveIndex(webContext& ctx);
