#include "server/interface/handlers.h"

userConfig genConfig() {
  return {};
}
boost::json::value userConfigJson(const userConfig&) {
  return nullptr;
}

boost::asio::awaitable<void> postUser(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> postBoard(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> deleteUser(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> deleteBoard(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> serveLogs(webContext&) {
  throw httpError(404);
  co_return;
}
boost::asio::awaitable<void> serveConfig(webContext&) {
  throw httpError(404);
  co_return;
}
