#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/process.h"

namespace http = boost::beast::http;

/// One answer as read off the wire.
struct wireAnswer {
  http::response<http::string_body> Response;
  bool Read = false;  ///< a whole answer arrived
  int status() const { return Read ? static_cast<int>(Response.result_int()) : 0; }
  std::string header(http::field f) const {
    auto it = Response.find(f);
    return it == Response.end() ? std::string() : std::string(it->value());
  }
  bool has(http::field f) const { return Response.find(f) != Response.end(); }
};

/// A live web server on 127.0.0.1 and an ephemeral port, run by an io_context thread, in a
/// working directory holding the two pages; the account "admin" exists.
class webFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Sends raw request bytes on a new connection and reads one answer (a HEAD answer without
  /// body when head).
  wireAnswer exchange(std::string_view raw, bool head = false);
  /// Builds and sends one HTTP/1.1 request with Connection: close.
  wireAnswer request(std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers = {}, std::string_view body = {});
  /// "Cookie: session=..." of a logged-in session for the account name.
  std::string loginCookie(const std::string& username = "admin") const;
  /// The text of the administration page in the working directory.
  static constexpr std::string_view pageText = "<html><body>administration page</body></html>\n";
  /// The text of the login page in the working directory.
  static constexpr std::string_view loginPageText = "<p>login page</p>";

  std::uint16_t port = 0;
  tempDir dir;
  std::string savedCwd;
  boost::asio::io_context io;
  std::vector<std::thread> runners;
};

/// Reads one answer from fd (bytes after it are dropped); Read is false when the peer closed
/// first.
wireAnswer readAnswer(int fd, bool head = false);

/// Inflates a gzip stream; empty on a broken stream.
std::string gunzip(std::string_view data);
