// Any database URL, Location or proxy setting: no crash, and what a request is built from is clean:
// a target that begins with '/', a host and an authority free of spaces and control characters (a
// line break there would add fields to the request), a port of at most 65535.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/server/httpurl.h"

namespace {

bool clean(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f)
      return false;
  return true;
}

void checkRequestUrl(const std::string& url) {
  std::string why;
  const auto parts = parseHttpUrl(url, why);
  if (!parts) {
    if (why.empty()) std::abort();
    return;
  }
  if (parts->target.empty() || parts->target.front() != '/' || !clean(parts->target) ||
      parts->host.empty() || !clean(parts->host) || !clean(parts->authority) ||
      parts->port.empty() || parts->port.size() > 5 || std::stoul(parts->port) > 65535)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkRequestUrl(input);
  checkRequestUrl("http://" + input + "/write?db=x");
  const std::string resolved = resolveLocation("http://h:8086/write?db=x", input);
  if (!resolved.empty()) checkRequestUrl(resolved);
  (void)urlOrigin(input);
  const proxyRoute proxy = parseProxy(input);
  if (proxy.problem.empty() && (proxy.host.empty() || !clean(proxy.host) || !clean(proxy.port) ||
                                proxy.authorization.find_first_of("\r\n") != std::string::npos))
    std::abort();
  return 0;
}
