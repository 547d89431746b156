#include "server/config/lastseen.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace {

constexpr std::string_view lastSeenPart = "/lastseen/";
constexpr char hexDigits[] = "0123456789abcdef";

bool earlier(const timeStamp& a, const timeStamp& b) {
  if (a.Seconds != b.Seconds) return a.Seconds < b.Seconds;
  return a.Nanos < b.Nanos;
}

}  // namespace

bool validGatewayName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

errorValue gatewaySettingsFromEnvironment(std::string& name, std::chrono::seconds& interval) {
  const char* set = std::getenv(gatewayNameVariable);
  if (set != nullptr && set[0] != '\0') {
    name = set;
  } else {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return systemError("gethostname", errno);
    name = host;
  }
  if (!validGatewayName(name))
    return std::string(gatewayNameVariable) + "=" + name +
           " cannot name a gateway in etcd: 1 to 64 letters, digits, '-', '_' or '.'";
  interval = std::chrono::seconds(10);
  if (const char* text = std::getenv(lastSeenIntervalVariable);
      text != nullptr && text[0] != '\0') {
    unsigned seconds = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [stop, ec] = std::from_chars(text, end, seconds);
    if (ec != std::errc() || stop != end || seconds < 1 || seconds > 3600)
      return std::string(lastSeenIntervalVariable) + "=" + text +
             " is not a number of seconds from 1 to 3600";
    interval = std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

std::string lastSeenPrefix(std::string_view prefix) {
  return std::string(prefix).append(lastSeenPart);
}

std::string lastSeenKey(std::string_view prefix, std::string_view gateway, std::size_t shard) {
  std::string key = lastSeenPrefix(prefix);
  key.append(gateway);
  key += '/';
  key += hexDigits[(shard >> 4) & 15];
  key += hexDigits[shard & 15];
  return key;
}

std::string encodeLastSeenShard(const lastSeenMap& times) {
  std::string out;
  out.reserve(times.size() * 42);
  for (const auto& [id, seen] : times) {
    out.append(std::to_string(id));
    out += ' ';
    appendRFC3339(out, seen);
    out += '\n';
  }
  return out;
}

errorValue decodeLastSeenShard(std::string_view text, lastSeenMap& out) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t space = line.find(' ');
    unsigned id = 0;
    const char* first = line.data();
    const char* last = line.data() + (space == std::string_view::npos ? line.size() : space);
    auto [stop, ec] = std::from_chars(first, last, id);
    std::optional<timeStamp> seen;
    if (space != std::string_view::npos && ec == std::errc() && stop == last && id <= 65535)
      seen = parseRFC3339(line.substr(space + 1));
    if (!seen) return "unreadable line \"" + std::string(line.substr(0, 80)) + "\"";
    auto [it, added] = out.try_emplace(static_cast<std::uint16_t>(id), *seen);
    if (!added) it->second = laterSeen(it->second, *seen);
  }
  return std::nullopt;
}

bool isLastSeenKey(std::string_view prefix, std::string_view key, std::string* gateway,
                   std::size_t* shard) {
  const std::string start = lastSeenPrefix(prefix);
  if (key.substr(0, start.size()) != start) return false;
  key.remove_prefix(start.size());
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos || !validGatewayName(key.substr(0, slash))) return false;
  const std::string_view digits = key.substr(slash + 1);
  const std::string_view hex(hexDigits, 16);
  if (digits.size() != 2 || hex.find(digits[0]) == std::string_view::npos ||
      hex.find(digits[1]) == std::string_view::npos)
    return false;
  if (gateway != nullptr) *gateway = std::string(key.substr(0, slash));
  if (shard != nullptr) *shard = hex.find(digits[0]) * 16 + hex.find(digits[1]);
  return true;
}

timeStamp laterSeen(const timeStamp& a, const timeStamp& b) {
  return earlier(a, b) ? b : a;
}

void mergeLastSeen(lastSeenMap& into, const lastSeenMap& from) {
  for (const auto& [id, seen] : from) {
    auto [it, added] = into.try_emplace(id, seen);
    if (!added) it->second = laterSeen(it->second, seen);
  }
}

std::array<std::string, lastSeenShards> lastSeenShardTexts(const lastSeenMap& times) {
  std::array<lastSeenMap, lastSeenShards> shards;
  for (const auto& [id, seen] : times) shards[lastSeenShardOf(id)].emplace(id, seen);
  std::array<std::string, lastSeenShards> texts;
  for (std::size_t i = 0; i < lastSeenShards; ++i) texts[i] = encodeLastSeenShard(shards[i]);
  return texts;
}

std::vector<etcdWrite> lastSeenWrites(std::string_view prefix, std::string_view gateway,
                                      const std::array<std::string, lastSeenShards>& written,
                                      const std::array<std::string, lastSeenShards>& wanted) {
  std::vector<etcdWrite> writes;
  for (std::size_t i = 0; i < lastSeenShards; ++i) {
    if (written[i] == wanted[i]) continue;
    std::optional<std::string> value;
    if (!wanted[i].empty()) value = wanted[i];
    writes.push_back({lastSeenKey(prefix, gateway, i), std::move(value)});
  }
  return writes;
}

lastSeenMap lastSeenOfKeys(std::string_view prefix, const std::vector<etcdKeyValue>& kvs,
                           std::vector<std::string>* errors) {
  lastSeenMap times;
  for (const etcdKeyValue& kv : kvs) {
    if (!isLastSeenKey(prefix, kv.Key)) continue;
    if (errorValue err = decodeLastSeenShard(kv.Value, times); err && errors != nullptr)
      errors->push_back(kv.Key + ": " + *err);
  }
  return times;
}

void applyLastSeen(configMain& c, const lastSeenMap& times) {
  for (const auto& [id, seen] : times) {
    auto it = c.Boards.find(id);
    if (it != c.Boards.end() && it->second)
      it->second->LastSeen = laterSeen(it->second->LastSeen, seen);
  }
}
