#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A database that answers ever more or ever larger cookies must not grow the jar without end.
inline constexpr std::size_t cookiesPerDomain = 50;
inline constexpr std::size_t cookiesLimit = 1000;
/// The most bytes of a cookie's name and value together; a larger cookie is ignored.
inline constexpr std::size_t cookieSizeLimit = 4096;
/// A longer Set-Cookie value is ignored unread.
inline constexpr std::size_t setCookieLimit = 8192;
/// A longer Domain or Path attribute is ignored, as browsers do.
inline constexpr std::size_t cookieAttributeLimit = 1024;

/// Reads a cookie's Expires date the lenient way of RFC 6265 §5.1.1, which takes the formats
/// servers write ("Wed, 21 Oct 2015 07:28:00 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", asctime);
/// whole Unix seconds, UTC, or nothing when the text is no date.
std::optional<std::int64_t> parseCookieDate(std::string_view text);

/// The cookies that HTTP servers set, kept for the life of the process and sent back to them.
/// Safe to use from several threads at once.
class cookieJar {
 public:
  /// Takes one Set-Cookie header value from the answer to a request for host (lower case, no
  /// port; a name or an IP address literal, IPv6 without brackets) and requestPath (the URL's
  /// path, without the query; "/" when empty).
  void take(std::string_view host, std::string_view requestPath, std::string_view setCookie,
            std::chrono::system_clock::time_point now);
  /// The value of the Cookie header for a plain-HTTP request to host and path: "a=1; b=2", or
  /// empty when no cookie applies.
  std::string headerFor(std::string_view host, std::string_view path,
                        std::chrono::system_clock::time_point now) const;
  /// The cookies held, expired ones not yet met included.
  std::size_t size() const;

 private:
  struct cookieEntry {
    std::string Name, Value, Path;
    bool HostOnly = true;
    std::int64_t Expiry = 0;    // Unix milliseconds; session cookies: the far future
    std::uint64_t Created = 0;  // kept when a cookie is replaced: the order of the Cookie header
    std::uint64_t Stored = 0;   // renewed when it is replaced: eviction goes by this one
  };
  using domainMap = std::map<std::string, std::vector<cookieEntry>, std::less<>>;

  void forget(domainMap::iterator domain, std::size_t index) const;
  void purgeExpired(domainMap::iterator domain, std::int64_t now) const;

  mutable std::mutex lock_;
  // Keyed by the cookie's domain (the host for host-only cookies), so that a request looks only
  // at the cookies of its host and the domains above it.
  mutable domainMap domains_;
  // Every cookie by its Stored number, to find the oldest of all in one step; the value points at
  // its domain's key, which stays put for as long as the domain holds a cookie.
  mutable std::map<std::uint64_t, const std::string*> byAge_;
  std::uint64_t stamps_ = 0;
};

/// The jar shared by every request of the process.
cookieJar& sharedCookieJar();
