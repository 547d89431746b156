#include "server/server/cookies.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <utility>

#include "server/utils/text.h"

namespace {

// Expiry times are Unix milliseconds: nanoseconds in 64 bits end in 2262, and a server may well
// write a date in 9999.
constexpr std::int64_t farFuture = 253402300799999;  // the last millisecond of 9999, UTC
// Not later than any clock reading, so a cookie with this expiry counts as expired at once.
constexpr std::int64_t farPast = std::numeric_limits<std::int64_t>::min();
// Any Max-Age beyond this (35 000 years) lasts as long; saturating here keeps the sum in range.
constexpr std::int64_t maxAgeCeiling = std::int64_t{1} << 40;

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// ---- Dates
// ---------------------------------------------------------------------------------------

bool isDateDelimiter(unsigned char c) {
  // The colon (0x3A) is left out, so "08:49:37" stays one token, while the hyphen is in, so
  // "06-Nov-94" falls into three.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Takes least to most digits off the front of text; the digit after them, if any, fails it.
std::optional<int> takeDigits(std::string_view& text, std::size_t least, std::size_t most) {
  // Reads up to one digit more than most, enough to see that there are too many: with most at 2,
  // "1994" stops at three digits and fails. This also keeps value far from overflow.
  std::size_t n = 0;
  int value = 0;
  while (n < text.size() && n <= most && isDigit(text[n])) value = value * 10 + (text[n++] - '0');
  if (n < least || n > most) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// What follows the digits is ignored, so "06th" is 6.
std::optional<int> numberToken(std::string_view token, std::size_t least, std::size_t most) {
  return takeDigits(token, least, most);
}

struct timeOfDay {
  int Hour, Minute, Second;
};

// Checks the form alone: "25:00:00" passes here and makes parseCookieDate fail on its range.
std::optional<timeOfDay> timeToken(std::string_view token) {
  const std::optional<int> hour = takeDigits(token, 1, 2);
  if (!hour || !token.starts_with(':')) return std::nullopt;
  token.remove_prefix(1);
  const std::optional<int> minute = takeDigits(token, 1, 2);
  if (!minute || !token.starts_with(':')) return std::nullopt;
  token.remove_prefix(1);
  const std::optional<int> second = takeDigits(token, 1, 2);
  if (!second) return std::nullopt;
  return timeOfDay{*hour, *minute, *second};
}

std::optional<int> monthToken(std::string_view token) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (iequals(token.substr(0, 3), names[i])) return static_cast<int>(i) + 1;
  return std::nullopt;
}

// ---- Set-Cookie
// ----------------------------------------------------------------------------------

struct setCookieParts {
  // Views into the Set-Cookie text, valid as long as it is; take copies what it keeps.
  std::string_view Name, Value;
  std::optional<std::string_view> Domain;
  std::optional<std::string_view> Path;  // none: the default path of the request
  bool Secure = false;
  std::int64_t Expiry = farFuture;
};

// Control characters would end up in the Cookie header of our own requests; a line feed there
// would let the server that set it write headers of its choosing.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Zero or a negative number means expired now, and anything but digits after an optional minus
// gives none, so the attribute is ignored. "3600" gives now + 3600000.
std::optional<std::int64_t> maxAgeExpiry(std::string_view value, std::int64_t now) {
  const bool negative = value.starts_with('-');
  const std::string_view digits = negative ? value.substr(1) : value;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  if (negative) return farPast;
  std::int64_t seconds = 0;
  for (const char c : digits) seconds = std::min(seconds * 10 + (c - '0'), maxAgeCeiling);
  if (seconds == 0) return farPast;
  return now + seconds * 1000;
}

std::optional<setCookieParts> parseSetCookie(std::string_view text, std::int64_t now) {
  const std::size_t semicolon = text.find(';');
  const std::string_view pair = text.substr(0, semicolon);
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
  // The first equals sign divides the pair, so "a=b=c" has the value "b=c".
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  setCookieParts parts;
  parts.Name = trimBlanks(pair.substr(0, equals));
  parts.Value = trimBlanks(pair.substr(equals + 1));
  if (parts.Name.empty() || hasControl(parts.Name) || hasControl(parts.Value) ||
      parts.Name.size() + parts.Value.size() > cookieSizeLimit)
    return std::nullopt;
  // These prefixes promise a cookie set over TLS; a plain-HTTP answer can never keep it.
  if (startsWithNoCase(parts.Name, "__Secure-") || startsWithNoCase(parts.Name, "__Host-"))
    return std::nullopt;

  // Kept apart until the loop ends, because Max-Age wins over Expires in whichever order they
  // come. A repeated one replaces the earlier value if it can be read; otherwise the earlier value
  // stays.
  std::optional<std::int64_t> byMaxAge, byExpires;
  while (!attributes.empty()) {
    const std::size_t end = attributes.find(';');
    const std::string_view av = attributes.substr(0, end);
    // Moved on before the attribute is examined, so the continue statements below cannot meet it
    // again.
    attributes = end == std::string_view::npos ? std::string_view{} : attributes.substr(end + 1);
    const std::size_t eq = av.find('=');
    const std::string_view name = trimBlanks(av.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trimBlanks(av.substr(eq + 1));
    if (iequals(name, "expires")) {
      if (const std::optional<std::int64_t> date = parseCookieDate(value)) byExpires = *date * 1000;
    } else if (iequals(name, "max-age")) {
      if (const std::optional<std::int64_t> expiry = maxAgeExpiry(value, now)) byMaxAge = expiry;
    } else if (iequals(name, "domain")) {
      if (value.size() > cookieAttributeLimit || value.empty()) continue;
      parts.Domain = value.starts_with('.') ? value.substr(1) : value;
    } else if (iequals(name, "path")) {
      if (value.size() > cookieAttributeLimit) continue;
      // A path without a leading slash also undoes an earlier valid one: the default path applies
      // then.
      parts.Path = value.starts_with('/') ? std::optional(value) : std::nullopt;
    } else if (iequals(name, "secure")) {
      parts.Secure = true;
    }
  }
  if (byMaxAge)
    parts.Expiry = *byMaxAge;
  else if (byExpires)
    parts.Expiry = *byExpires;
  return parts;
}

// ---- Matching
// ------------------------------------------------------------------------------------

// A domain name never ends in a numeric label, so such a host is an IPv4 address in one of the
// forms resolvers take ("127.0.0.1", "127.1"); only IPv6 has colons.
bool isIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole host is the last label.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  return !last.empty() && std::all_of(last.begin(), last.end(), isDigit);
}

// The character before the suffix must be a dot: "a.b.c" matches "b.c", but "xb.c" does not. The
// length test comes first and keeps that index in range.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !isIPAddress(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// "/a/b" gives "/a", and "/a" gives "/" rather than an empty path.
std::string_view defaultPath(std::string_view requestPath) {
  if (!requestPath.starts_with('/')) return "/";
  const std::size_t last = requestPath.rfind('/');
  return last == 0 ? std::string_view{"/"} : requestPath.substr(0, last);
}

// "/a" covers "/a" and "/a/b" but not "/ab"; "/a/" does not cover "/a".
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (!requestPath.starts_with(cookiePath)) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/') ||
         requestPath[cookiePath.size()] == '/';
}

}  // namespace

// Gives Unix seconds, not the milliseconds the jar works in. In "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sun" and "GMT" fit no field, "06" is the day, and "1994" is too long for a day and becomes the
// year: 784111777.
std::optional<std::int64_t> parseCookieDate(std::string_view text) {
  std::optional<timeOfDay> time;
  std::optional<int> day, month, year;
  const auto fill = [](auto& field, const auto& found) {
    if (field || !found) return false;
    field = found;
    return true;
  };
  while (!text.empty()) {
    const auto delimiter = [](char c) { return isDateDelimiter(static_cast<unsigned char>(c)); };
    const auto start = std::find_if_not(text.begin(), text.end(), delimiter);
    const auto stop = std::find_if(start, text.end(), delimiter);
    const std::string_view token(start, stop);
    text.remove_prefix(static_cast<std::size_t>(stop - text.begin()));
    if (token.empty()) break;
    // Each token fills the first field still missing whose form it has.
    if (fill(time, timeToken(token))) continue;
    if (fill(day, numberToken(token, 1, 2))) continue;
    if (fill(month, monthToken(token))) continue;
    fill(year, numberToken(token, 2, 4));
  }
  if (!time || !day || !month || !year) return std::nullopt;
  // "94" becomes 1994 and "24" becomes 2024; a year such as 194 stays as it is and fails the 1601
  // test.
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year <= 69) *year += 2000;
  if (*year < 1601 || time->Hour > 23 || time->Minute > 59 || time->Second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;  // 31 April, 29 February of a common year
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  return days * 86400 + std::int64_t{time->Hour} * 3600 + std::int64_t{time->Minute} * 60 +
         time->Second;
}

void cookieJar::forget(domainMap::iterator domain, std::size_t index) const {
  std::vector<cookieEntry>& cookies = domain->second;
  assert(index < cookies.size() && byAge_.count(cookies[index].Stored) == 1);
  byAge_.erase(cookies[index].Stored);
  cookies.erase(cookies.begin() + static_cast<std::ptrdiff_t>(index));
}

void cookieJar::purgeExpired(domainMap::iterator domain, std::int64_t now) const {
  // From the back, since erasing shifts the cookies after the index, which have been checked
  // already.
  for (std::size_t i = domain->second.size(); i-- > 0;)
    if (domain->second[i].Expiry <= now) forget(domain, i);
}

void cookieJar::take(std::string_view host, std::string_view requestPath,
                     std::string_view setCookie, std::chrono::system_clock::time_point now) {
  if (setCookie.size() > setCookieLimit) return;
  const std::int64_t nowMillis = unixMillis(now);
  const std::optional<setCookieParts> parts = parseSetCookie(setCookie, nowMillis);
  // We only speak plain HTTP, where a Secure cookie would never be sent back.
  if (!parts || parts->Secure) return;

  const std::string hostName = lowerAscii(host);
  std::string domain = hostName;
  bool hostOnly = true;
  if (parts->Domain) {
    std::string wanted = lowerAscii(*parts->Domain);
    // Without the public suffix list, a name of one label stands for a top-level domain: no
    // server may set a cookie for all of "com". From that very host it is a host-only cookie.
    if (wanted.find('.') == std::string::npos) {
      if (wanted != hostName) return;
    } else {
      if (!domainMatches(hostName, wanted)) return;
      domain = std::move(wanted);
      hostOnly = false;
    }
  }
  const std::string_view path = parts->Path ? *parts->Path : defaultPath(requestPath);

  const std::lock_guard hold(lock_);
  const auto place = domains_.try_emplace(std::move(domain)).first;
  std::vector<cookieEntry>& cookies = place->second;
  purgeExpired(place, nowMillis);
  const auto same = std::find_if(cookies.begin(), cookies.end(), [&](const cookieEntry& c) {
    return c.Name == parts->Name && c.HostOnly == hostOnly && c.Path == path;
  });
  const auto sameIndex = static_cast<std::size_t>(same - cookies.begin());

  if (parts->Expiry <= nowMillis) {
    if (same != cookies.end()) forget(place, sameIndex);
    if (cookies.empty()) domains_.erase(place);
    return;
  }
  const std::uint64_t stamp = ++stamps_;
  if (same != cookies.end()) {
    same->Value = parts->Value;
    same->Expiry = parts->Expiry;
    auto node = byAge_.extract(same->Stored);
    node.key() = same->Stored = stamp;
    byAge_.insert(std::move(node));
    return;
  }
  if (cookies.size() >= cookiesPerDomain) {
    const auto oldest = std::min_element(
        cookies.begin(), cookies.end(),
        [](const cookieEntry& a, const cookieEntry& b) { return a.Stored < b.Stored; });
    forget(place, static_cast<std::size_t>(oldest - cookies.begin()));
  }
  cookies.push_back(cookieEntry{std::string(parts->Name), std::string(parts->Value),
                                std::string(path), hostOnly, parts->Expiry, stamp, stamp});
  byAge_.emplace(stamp, &place->first);
  assert(cookies.size() <= cookiesPerDomain);

  if (byAge_.size() > cookiesLimit) {
    const auto [oldestStamp, oldestDomain] = *byAge_.begin();
    const auto from = domains_.find(*oldestDomain);
    assert(from != domains_.end());
    const auto index = std::find_if(from->second.begin(), from->second.end(),
                                    [&](const cookieEntry& c) { return c.Stored == oldestStamp; });
    assert(index != from->second.end());
    forget(from, static_cast<std::size_t>(index - from->second.begin()));
    if (from->second.empty()) domains_.erase(from);
  }
  assert(byAge_.size() <= cookiesLimit);
}

std::string cookieJar::headerFor(std::string_view host, std::string_view path,
                                 std::chrono::system_clock::time_point now) const {
  const std::string hostName = lowerAscii(host);
  if (path.empty()) path = "/";
  const std::int64_t nowMillis = unixMillis(now);
  // The pointers hold while lock_ is held: a domain is visited once and purged before pointers
  // into its list are taken.
  std::vector<const cookieEntry*> sent;

  const std::lock_guard hold(lock_);
  const auto visit = [&](std::string_view domain, bool exactHost) {
    const auto place = domains_.find(domain);
    if (place == domains_.end()) return;
    purgeExpired(place, nowMillis);
    if (place->second.empty()) {
      domains_.erase(place);
      return;
    }
    for (const cookieEntry& c : place->second)
      if ((exactHost || !c.HostOnly) && pathMatches(path, c.Path)) sent.push_back(&c);
  };
  visit(hostName, true);
  // The domains above the host, "b.c" and "c" for "a.b.c": an IP address has none.
  if (!isIPAddress(hostName))
    for (std::size_t dot = hostName.find('.'); dot != std::string::npos;
         dot = hostName.find('.', dot + 1))
      visit(std::string_view(hostName).substr(dot + 1), false);

  // Longer paths come first, so a cookie for "/a/b" precedes one for "/a". Created stamps are
  // unique, so the order is fixed.
  std::sort(sent.begin(), sent.end(), [](const cookieEntry* a, const cookieEntry* b) {
    if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
    return a->Created < b->Created;
  });
  std::string header;
  for (const cookieEntry* c : sent) {
    if (!header.empty()) header += "; ";
    header += c->Name;
    header += '=';
    header += c->Value;
  }
  return header;
}

// Includes expired cookies whose domain has not been looked at since they expired.
std::size_t cookieJar::size() const {
  const std::lock_guard hold(lock_);
  return byAge_.size();
}

cookieJar& sharedCookieJar() {
  // Never destroyed: requests on other threads may still use it while the process exits.
  static auto* const jar = new cookieJar;
  return *jar;
}
