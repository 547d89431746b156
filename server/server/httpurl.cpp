#include "server/server/httpurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "server/utils/encoding.h"
#include "server/utils/text.h"

namespace urls = boost::urls;

namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

void appendEscape(std::string& out, unsigned char byte, const char* digits) {
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

/// Where a URL or reference's path begins: past "scheme://authority" or "//authority".
std::size_t pathStart(const std::string& text) {
  std::size_t authority = 0;
  if (text.starts_with("//"))
    authority = 2;
  else if (const std::size_t scheme = text.find("://"); scheme != std::string::npos)
    authority = scheme + 3;
  if (authority == 0) return 0;
  return std::min(text.find_first_of("/?#", authority), text.size());
}

/// url with the bytes of its path, query and fragment that RFC 3986 leaves out percent-encoded:
/// the database's name goes into the URL as the user wrote it. Spaces and control characters
/// stay, and the parser refuses them.
std::string escapePastAuthority(const std::string& url) {
  const std::size_t from = pathStart(url);
  std::string out = url.substr(0, from);
  for (std::size_t i = from; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    const bool badPercent =
        byte == '%' && !(i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]));
    if (byte >= 0x80 || badPercent ||
        std::string_view("\"<>\\^`{|}[]").find(static_cast<char>(byte)) != std::string_view::npos)
      appendEscape(out, byte, "0123456789ABCDEF");
    else
      out += static_cast<char>(byte);
  }
  return out;
}

/// path with its "." and ".." segments resolved (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLast = [&out] { out.erase(std::min(out.size(), out.rfind('/'))); };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLast();
    } else if (in == "/..") {
      in = "/";
      dropLast();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = in.find('/', 1);
      out += in.substr(0, end);
      in.remove_prefix(end == std::string_view::npos ? in.size() : end);
    }
  }
  return out;
}

/// The host of a URL as a request spells it: an IPv6 address in brackets, a name with its escapes
/// decoded and an IPv4 address in any form inet_aton reads (1.2.3, 0x7f.1) dotted; empty when
/// there is none, nothing when it cannot be a host.
std::optional<std::string> hostOf(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      return std::string(url.encoded_host());
    case urls::host_type::name: {
      std::string name = url.host();
      for (char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            std::string_view("/:#?!@{}[]\\$'\"^`*<>=;,+&()%").find(c) != std::string_view::npos)
          return std::nullopt;
      in_addr address{};
      if (!name.empty() && ::inet_aton(name.c_str(), &address) != 0) {
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        return std::string(dotted);
      }
      return name;
    }
    case urls::host_type::none:
      return std::string();
    default:  // IPvFuture
      return std::nullopt;
  }
}

/// The port a URL names, as digits without leading zeros; empty when it names none (also for
/// "host:"), nothing when it is past 65535.
std::optional<std::string> portOf(const urls::url_view& url) {
  if (!url.has_port() || url.port().empty()) return std::string();
  const std::string_view digits = url.port();
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return std::nullopt;
  return std::to_string(value);
}

/// A host as the resolver and the cookie jar want it: lower case, an IPv6 address without its
/// brackets.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return lowerAscii(host.substr(1, host.size() - 2));
  return lowerAscii(host);
}

/// Whether text begins with a scheme and a slash ("http:/"); "proxy:3128" names a host and port.
bool hasScheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  return i > 0 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && i + 1 < text.size() &&
         text[i] == ':' && text[i + 1] == '/';
}

}  // namespace

std::optional<urlParts> parseHttpUrl(const std::string& url, std::string& why) {
  const std::string escaped = escapePastAuthority(url);
  const auto parsed = urls::parse_uri(escaped);  // a view into escaped
  if (!parsed) {
    why = "malformed URL";
    return std::nullopt;
  }
  const urls::url_view& view = *parsed;
  const std::string scheme = lowerAscii(std::string(view.scheme()));
  if (scheme != "http") {
    why = "unsupported protocol " + scheme + " (only plain HTTP is spoken)";
    return std::nullopt;
  }
  const std::optional<std::string> host = hostOf(view);
  if (!host) {
    why = "malformed URL: bad host name";
    return std::nullopt;
  }
  if (host->empty()) {
    why = "no host in request URL";
    return std::nullopt;
  }
  const std::optional<std::string> port = portOf(view);
  // The parser takes "h:80:1/w" for the port 80 and the path ":1/w".
  if (!port || (!view.encoded_path().empty() && !view.encoded_path().starts_with('/'))) {
    why = "malformed URL: port number not between 0 and 65535";
    return std::nullopt;
  }
  urlParts parts;
  parts.host = bareHost(*host);
  parts.authority = *host;
  if (!port->empty()) {
    parts.port = *port;
    parts.authority += ":" + *port;
  } else {
    parts.port = "80";
  }
  parts.path = removeDotSegments(view.encoded_path());
  if (parts.path.empty()) parts.path = "/";
  parts.target = parts.path;
  if (view.has_query()) {
    parts.target += '?';
    parts.target += view.encoded_query();
  }
  return parts;
}

std::string resolveLocation(const std::string& base, const std::string& location) {
  // As a browser sends what it was given: the authority as it stands, the rest escaped.
  const std::size_t from = pathStart(location);
  std::string escaped = location.substr(0, from);
  bool inQuery = false;
  for (std::size_t i = from; i < location.size(); ++i) {
    const char c = location[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?') inQuery = true;
    if (c == ' ')
      escaped += inQuery ? "+" : "%20";
    else if (byte < 0x20 || byte >= 0x7f)
      appendEscape(escaped, byte, "0123456789abcdef");
    else
      escaped += c;
  }
  // The views point into these.
  const std::string baseText = escapePastAuthority(base);
  const std::string referenceText = escapePastAuthority(escaped);
  const auto parsedBase = urls::parse_uri(baseText);
  const auto reference = urls::parse_uri_reference(referenceText);
  if (!parsedBase || !reference) return {};
  // RFC 3986, 5.2.2, by hand: the parser's own resolve also rewrites escapes (%7E to ~).
  const urls::url_view& b = *parsedBase;
  const urls::url_view& r = *reference;
  std::string text(r.has_scheme() ? r.scheme() : b.scheme());
  text += "://";
  const urls::url_view& authority = r.has_scheme() || r.has_authority() ? r : b;
  text += authority.encoded_authority();
  if (&authority == &r) {
    text += removeDotSegments(r.encoded_path());
    if (r.has_query()) text += "?" + std::string(r.encoded_query());
  } else if (r.encoded_path().empty()) {
    text += b.encoded_path();
    const urls::url_view& query = r.has_query() ? r : b;
    if (query.has_query()) text += "?" + std::string(query.encoded_query());
  } else {
    std::string path(r.encoded_path());
    if (!path.starts_with('/')) {
      const std::string_view basePath = b.encoded_path();
      const std::size_t slash = basePath.rfind('/');
      path = (slash == std::string_view::npos ? std::string("/")
                                              : std::string(basePath.substr(0, slash + 1))) +
             path;
    }
    text += removeDotSegments(path);
    if (r.has_query()) text += "?" + std::string(r.encoded_query());
  }
  if (r.has_fragment()) text += "#" + std::string(r.encoded_fragment());
  return text;
}

std::string urlOrigin(const std::string& url) {
  const std::string text = escapePastAuthority(url);  // the view points into it
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return {};
  const std::string scheme = lowerAscii(std::string(parsed->scheme()));
  const std::optional<std::string> host = hostOf(*parsed);
  std::optional<std::string> port = portOf(*parsed);
  if (!host || host->empty() || !port) return {};
  if (port->empty()) {
    if (scheme == "http")
      *port = "80";
    else if (scheme == "https")
      *port = "443";
    else
      return {};
  }
  return lowerAscii(scheme + "|" + *host + "|" + *port + "|");
}

proxyRoute parseProxy(const std::string& text) {
  proxyRoute route;
  const std::string url = escapePastAuthority(hasScheme(text) ? text : "http://" + text);
  const auto parsed = urls::parse_uri(url);  // a view into url
  const std::optional<std::string> port = parsed ? portOf(*parsed) : std::optional<std::string>();
  const std::optional<std::string> host = parsed ? hostOf(*parsed) : std::nullopt;
  if (!parsed || !port || !host) {
    route.problem = "malformed proxy URL";
    return route;
  }
  if (lowerAscii(std::string(parsed->scheme())) != "http" || host->empty()) {
    route.problem = "unsupported proxy " + text + " (only a plain-HTTP proxy is spoken)";
    return route;
  }
  route.host = bareHost(*host);
  route.port = port->empty() ? "1080" : *port;
  if (parsed->has_userinfo())
    route.authorization =
        "Proxy-Authorization: Basic " + base64Encode(parsed->user() + ":" + parsed->password());
  return route;
}
