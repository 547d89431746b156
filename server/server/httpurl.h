#pragma once

#include <optional>
#include <string>

/// What a request needs of its URL.
struct urlParts {
  std::string host;       ///< lower case, an IPv6 address without its brackets
  std::string port;       ///< digits
  std::string authority;  ///< host and, when the URL gives one, ":port": the Host header
  std::string target;     ///< path and query
  std::string path;
};

/// The parts of an absolute plain-HTTP URL, or why it cannot be requested. Bytes that a URL may
/// not hold in its path and query (past ASCII, a bare %, brackets...) are percent-encoded; spaces
/// and control characters make it malformed; "." and ".." segments are resolved.
std::optional<urlParts> parseHttpUrl(const std::string& url, std::string& why);

/// location (a Location field's value) resolved against the URL of the request it answered;
/// empty when it cannot be. Its spaces and bytes past ASCII are percent-encoded first (a space in
/// the query as '+').
std::string resolveLocation(const std::string& base, const std::string& location);

/// "scheme|host|port|" of a URL in lower case, the port given or the scheme's own, so that two
/// URLs of one server compare equal; empty when it cannot be parsed.
std::string urlOrigin(const std::string& url);

/// Where requests go when a proxy carries them.
struct proxyRoute {
  std::string host, port;
  std::string authorization;  ///< a whole Proxy-Authorization line, or empty
  std::string problem;        ///< why the proxy cannot be used; empty when it can
};

/// The proxy a URL like "http://user:secret@proxy:3128" (scheme and port optional) names.
proxyRoute parseProxy(const std::string& text);
