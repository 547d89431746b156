// The cookie jar under any Set-Cookie lines a server may send: the Cookie header it writes into
// our own requests holds no control characters, the jar and each domain stay within their
// bounds, a cookie goes only to the hosts of the domain that set it and never when over the size
// limit, and an Expires date that reads is read the same again when written as servers write it.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server/cookies.h"

namespace {

using sysClock = std::chrono::system_clock;

// 2024-01-01T00:00:00Z; the clock steps stay between 1970 and 2200.
constexpr std::int64_t startSeconds = 1704067200;
constexpr std::int64_t lastSeconds = 7258118400;
// Enough copies of one record to fill the jar past its limit, and a few such records.
constexpr std::size_t repeatLimit = cookiesLimit + 100;
constexpr std::size_t takeBudget = 3 * repeatLimit;
// Copies of a repeated record whose header is looked at after it is taken (and the last one).
constexpr std::size_t checkEvery = 64;
constexpr std::size_t pairsChecked = 256;
// Where the cookies sent came from is looked for among this many Set-Cookie lines, at most.
constexpr std::size_t originsKept = 64;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// HTAB is a blank inside a header value; any other control character would let the server that
// set the cookie write into our request.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

void checkHeader(const std::string& header, std::string_view host) {
  if (hasControl(header)) fail("control character in the Cookie header", header);
  if (header.empty()) return;
  // Neither a name nor a value holds a ';': the entries are what lies between the separators.
  std::size_t entries = 0;
  std::string_view rest = header;
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view entry = rest.substr(0, semicolon);
    ++entries;
    if (entry.find('=') == std::string_view::npos) fail("entry without '='", header);
    if (entry.size() > cookieSizeLimit + 1) fail("cookie over the size limit sent", header);
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
    if (!rest.starts_with(' ')) fail("entries not separated by \"; \"", header);
    rest.remove_prefix(1);
  }
  // A request sees the cookies of its host and of each domain above it.
  const auto domains = 1 + static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
  if (entries > cookiesPerDomain * domains) fail("more cookies than the domains may hold", header);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the hosts are the same or lie in one domain above a single label ("example.com" for
// "a.example.com" and "b.example.com"): only then may a cookie one of them set reach the other.
bool mayShare(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  std::string_view common = a.substr(a.size() - n);
  const auto whole = [&](std::string_view host) {
    return host.size() == common.size() || host[host.size() - common.size() - 1] == '.';
  };
  while (!common.empty() && !(whole(a) && whole(b))) {
    const std::size_t dot = common.find('.');
    if (dot == std::string_view::npos) return false;
    common.remove_prefix(dot + 1);
  }
  return common.find('.') != std::string_view::npos;
}

constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date as servers write it: "Wed, 21 Oct 2015 07:28:00 GMT" and asctime's
// "Wed Oct 21 07:28:00 2015".
std::pair<std::string, std::string> formatDate(std::int64_t seconds) {
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t inDay = seconds - days * 86400;
  const std::chrono::sys_days day{std::chrono::days{days}};
  const std::chrono::year_month_day date{day};
  const char* weekday = weekdays[std::chrono::weekday{day}.c_encoding()];
  const char* month = months[static_cast<unsigned>(date.month()) - 1];
  const int year = static_cast<int>(date.year());
  const auto d = static_cast<unsigned>(date.day());
  const auto h = static_cast<int>(inDay / 3600), m = static_cast<int>(inDay / 60 % 60),
             s = static_cast<int>(inDay % 60);
  char fixed[64], asctime[64];
  std::snprintf(fixed, sizeof fixed, "%s, %02u %s %04d %02d:%02d:%02d GMT", weekday, d, month, year,
                h, m, s);
  std::snprintf(asctime, sizeof asctime, "%s %s %2u %02d:%02d:%02d %04d", weekday, month, d, h, m,
                s, year);
  return {fixed, asctime};
}

void checkDate(std::string_view text) {
  const std::optional<std::int64_t> value = parseCookieDate(text);
  if (!value) return;
  // 1601-01-01 to 9999-12-31: the years the reader takes.
  if (*value < -11644473600 || *value > 253402300799) fail("date out of range", text);
  const auto [fixed, asctime] = formatDate(*value);
  if (parseCookieDate(fixed) != value) fail("written date reads otherwise", fixed);
  if (parseCookieDate(asctime) != value) fail("asctime date reads otherwise", asctime);
}

void checkDates(std::string_view setCookie) {
  checkDate(setCookie);
  for (std::size_t at = 0; (at = setCookie.find('=', at)) != std::string_view::npos; ++at) {
    const std::string_view value = setCookie.substr(at + 1);
    checkDate(value.substr(0, value.find(';')));
  }
}

std::string expand(std::string_view line, std::size_t copy) {
  std::string out;
  for (const char c : line) {
    if (c == '#')
      out += std::to_string(copy);
    else
      out += c;
  }
  return out;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct setBy {
  std::string Host, SetCookie;
};

struct feeder {
  cookieJar jar;
  std::int64_t clock = startSeconds;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<setBy> taken;  // the first few, to find where a cookie sent came from

  sysClock::time_point now() const { return sysClock::time_point{std::chrono::seconds{clock}}; }

  void take(const std::string& host, const std::string& path, const std::string& setCookie,
            bool check) {
    jar.take(host, path, setCookie, now());
    if (taken.size() <= originsKept) taken.push_back(setBy{lower(host), setCookie});
    if (jar.size() > cookiesLimit) fail("jar over its limit", setCookie);
    if (seen.size() < pairsChecked) seen.emplace(host, path);
    if (check) checkHeader(jar.headerFor(host, path, now()), host);
  }

  // Each cookie sent to host came from a Set-Cookie of that host or one in its domain.
  void checkOrigins(const std::string& header, std::string_view host) const {
    if (taken.size() > originsKept || header.empty()) return;
    const std::string to = lower(host);
    std::string_view rest = header;
    for (;;) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view entry = rest.substr(0, semicolon);
      const std::size_t equals = entry.find('=');
      const std::string_view name = entry.substr(0, equals), value = entry.substr(equals + 1);
      const bool found = std::any_of(taken.begin(), taken.end(), [&](const setBy& t) {
        return mayShare(t.Host, to) && t.SetCookie.find(name) != std::string::npos &&
               t.SetCookie.find(value) != std::string::npos;
      });
      if (!found) fail("cookie sent to a host outside the domain that set it", header);
      if (semicolon == std::string_view::npos) break;
      rest = rest.substr(semicolon + 2);
    }
  }
};

}  // namespace

// Lines, in records of three: the host the request went to, its path, and the Set-Cookie value
// of the answer. In place of a host, "@N" steps the clock by N seconds (back when negative), and
// "*N" takes the next record N times, each '#' in it replaced by the number of the copy.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = input.find('\n');
    lines.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  feeder f;
  std::size_t copies = 1, budget = takeBudget;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view first = lines[i];
    if (first.starts_with('@')) {
      if (const std::optional<std::int64_t> step = number(first.substr(1)))
        f.clock = std::clamp(f.clock + std::clamp<std::int64_t>(*step, -lastSeconds, lastSeconds),
                             std::int64_t{0}, lastSeconds);
      ++i;
      continue;
    }
    if (first.starts_with('*')) {
      copies = static_cast<std::size_t>(std::clamp<std::int64_t>(
          number(first.substr(1)).value_or(1), 1, static_cast<std::int64_t>(repeatLimit)));
      ++i;
      continue;
    }
    if (i + 2 >= lines.size()) break;
    const std::string_view host = first, path = lines[i + 1], setCookie = lines[i + 2];
    i += 3;
    checkDates(setCookie);
    copies = std::min(copies, budget);
    budget -= copies;
    for (std::size_t copy = 0; copy < copies; ++copy)
      f.take(expand(host, copy), expand(path, copy), expand(setCookie, copy),
             copies == 1 || copy % checkEvery == 0 || copy + 1 == copies);
    copies = 1;
  }
  for (const auto& [host, path] : f.seen) {
    const std::string header = f.jar.headerFor(host, path, f.now());
    checkHeader(header, host);
    f.checkOrigins(header, host);
  }
  return 0;
}
