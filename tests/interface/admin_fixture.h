#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "server/interface/admin.h"
#include "server/interface/login.h"
#include "server/interface/session.h"
#include "tests/support/process.h"

/// What a handler answered.
struct handlerAnswer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Location;
  std::vector<std::string> SetCookies;

  boost::json::value json() const;
};

/// One request to hand to a handler.
struct handlerRequest {
  http::verb Method = http::verb::get;
  std::string Target = "/";
  std::string Form;                  ///< url-encoded body, sent for POST
  std::vector<std::string> Cookies;  ///< one Cookie header each
  std::map<std::string, std::string, std::less<>> Params;
  std::vector<std::pair<http::field, std::string>> Headers;
};

/// A working directory with config.json, a login page and two accounts: "admin" (password
/// "adminpw") and "bob" ("bobpw"), cost-4 hashes; no boards; a fixed secret.
class adminFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Runs handler on the request, behind requireLogin when guarded (as the router does).
  handlerAnswer call(const webHandler& handler, const handlerRequest& request,
                     bool guarded = false);
  /// A signed session cookie header value for the account, logged in.
  std::string loginCookie(std::string_view username, bool authorised = true);
  /// The text of config.json now.
  std::string configText() const;

  tempDir dir;
  sessionStore store;
  webLogger logger;
  std::string savedCwd;
  int savedCost = 0;
};

/// Runs handler on ctx on an io_context of its own thread, waiting for the result.
void runHandler(const webHandler& handler, webContext& ctx);
