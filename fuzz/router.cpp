// Routing of any request target through the server's own decoding: a known status, parameters
// of one non-empty segment, every path under /admin behind the login guard, and the same answer
// for the decoded path however its bytes were escaped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/escape.h"
#include "server/interface/forms.h"
#include "server/interface/router.h"

namespace {

// Built on the first call and kept, so both matches of one input look into the same table and
// their Route values can be compared.
const webRouter& routes() {
  static const webRouter table = interfaceRoutes();
  return table;
}

// The views are not null-terminated, so each is printed with its length as precision. The abort is
// what libFuzzer records as a crash.
[[noreturn]] void fail(const char* what, std::string_view method, std::string_view path) {
  std::fprintf(stderr, "%s: %.*s %.*s\n", what, static_cast<int>(method.size()), method.data(),
               static_cast<int>(path.size()), path.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto blank = input.find(' ');
  if (blank == std::string_view::npos) return 0;
  // "GET /a?b=1" gives the method "GET" and the path "/a". Without a '?', find returns npos and
  // substr keeps the whole target.
  std::string_view method = input.substr(0, blank), target = input.substr(blank + 1);
  auto path = percentDecode(target.substr(0, target.find('?')));
  if (!path) return 0;

  routeMatch match = matchRoute(routes(), method, *path);
  if (match.Status != 0 && match.Status != 404 && match.Status != 405)
    fail("unknown status", method, *path);
  // Status 0 stands for a match, so it has to come with a route and every other status without
  // one.
  if ((match.Status == 0) != (match.Route != nullptr))
    fail("status and route disagree", method, *path);
  if (match.Status != 0 && !match.Params.empty()) fail("parameters without a route", method, *path);
  for (const auto& [name, value] : match.Params)
    if (value.empty() || value.find('/') != std::string::npos)
      fail("parameter is not one segment", method, *path);
  // The slash in the prefix keeps a path such as "/administrator" out of this rule.
  if (match.Route && (*path == "/admin" || path->starts_with("/admin/")) &&
      match.Route->Guard != routeGuard::login)
    fail("administration path without the login guard", method, *path);

  auto again = percentDecode(percentEncodeAll(*path, false));
  if (!again || *again != *path) fail("escaped path decodes differently", method, *path);
  routeMatch second = matchRoute(routes(), method, *again);
  // A router that looked at anything but the decoded path would differ here.
  if (second.Status != match.Status || second.Route != match.Route || second.Params != match.Params)
    fail("escaped path routes differently", method, *path);
  return 0;
}
