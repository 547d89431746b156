#include "server/interface/handlers.h"

boost::asio::thread_pool& passwordPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::awaitable<void> serveRoot(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> serveLogin(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> postLogin(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> requireLogin(webContext&) {
  throw httpError(404);
  co_return;
}
bool refuseCrossSite(webContext&) {
  return false;
}
boost::asio::awaitable<void> serveLogout(webContext&) {
  throw httpError(404);
  co_return;
}
