#include "server/config/etcd.h"

#include <charconv>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "server/utils/encoding.h"
#include "server/utils/json.h"

namespace json = boost::json;

errorValue parseEtcdTarget(std::string_view text, etcdTarget& out) {
  constexpr std::string_view scheme = "etcd://";
  if (text.substr(0, scheme.size()) != scheme) return "not an etcd:// address";
  text.remove_prefix(scheme.size());
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return "no key prefix after the members";
  std::string_view members = text.substr(0, slash);
  std::string_view prefix = text.substr(slash);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // A prefix of its own: "/" alone would make the registry every key of the cluster.
  if (prefix.size() < 2) return "an empty key prefix";

  etcdTarget target;
  target.Prefix = std::string(prefix);
  while (true) {
    std::size_t comma = members.find(',');
    std::string_view member = members.substr(0, comma);
    if (member.empty()) return "an empty member address";
    std::string_view host = member;
    std::string_view port;
    if (member.front() == '[') {
      std::size_t close = member.find(']');
      if (close == std::string_view::npos) return "an unclosed [ in " + std::string(member);
      host = member.substr(0, close + 1);
      std::string_view rest = member.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return "unusable member address " + std::string(member);
        port = rest.substr(1);
      }
    } else if (std::size_t colon = member.rfind(':'); colon != std::string_view::npos) {
      host = member.substr(0, colon);
      port = member.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return "no host in " + std::string(member);
    unsigned number = 2379;
    if (!port.empty() || member.back() == ':') {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
        return "unusable port in " + std::string(member);
    }
    target.Endpoints.push_back(std::string(host) + ":" + std::to_string(number));
    if (comma == std::string_view::npos) break;
    members.remove_prefix(comma + 1);
  }
  out = std::move(target);
  return std::nullopt;
}

std::string prefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

namespace {

// The gateway writes 64-bit numbers as strings (proto3's JSON mapping) and leaves out members
// that hold their zero value.
errorValue readNumber(const json::object& o, std::string_view name, std::int64_t& out) {
  out = 0;
  const json::value* v = o.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) {
    out = v->as_int64();
    return std::nullopt;
  }
  if (v->is_string()) {
    json::string_view s = v->as_string();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size()) return std::nullopt;
  }
  return "unusable " + std::string(name);
}

errorValue readBytes(const json::object& o, std::string_view name, std::string& out) {
  out.clear();
  const json::value* v = o.if_contains(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return "unusable " + std::string(name);
  std::optional<std::string> bytes = base64Decode(v->as_string());
  if (!bytes) return "unusable base64 in " + std::string(name);
  out = std::move(*bytes);
  return std::nullopt;
}

bool readBool(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_bool() && v->as_bool();
}

// The body as an object; a failure answer (one with "error") is reported with its text.
errorValue parseObject(std::string_view body, json::value& doc) {
  boost::system::error_code ec;
  doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return "etcd answered with something other than a JSON object";
  if (const json::value* error = doc.as_object().if_contains("error")) {
    return "etcd: " + (error->is_string() ? std::string(error->as_string()) : std::string("error"));
  }
  return std::nullopt;
}

errorValue readHeaderRevision(const json::object& o, std::int64_t& revision) {
  revision = 0;
  const json::value* header = o.if_contains("header");
  if (!header || !header->is_object()) return std::nullopt;
  return readNumber(header->as_object(), "revision", revision);
}

errorValue readKeyValue(const json::value& v, etcdKeyValue& kv) {
  if (!v.is_object()) return "a key that is not an object";
  const json::object& o = v.as_object();
  if (auto err = readBytes(o, "key", kv.Key)) return err;
  if (auto err = readBytes(o, "value", kv.Value)) return err;
  return readNumber(o, "mod_revision", kv.ModRevision);
}

void appendRange(jsonWriter& w, std::string_view key, std::string_view rangeEnd) {
  w.key("key");
  w.string(base64Encode(key));
  if (!rangeEnd.empty()) {
    w.key("range_end");
    w.string(base64Encode(rangeEnd));
  }
}

}  // namespace

std::string encodeRangeRequest(std::string_view key, std::string_view rangeEnd,
                               std::int64_t revision, std::int64_t limit) {
  std::string out;
  jsonWriter w(out);
  w.beginObject();
  appendRange(w, key, rangeEnd);
  if (revision > 0) {
    w.key("revision");
    w.string(std::to_string(revision));
  }
  if (limit > 0) {
    w.key("limit");
    w.string(std::to_string(limit));
  }
  w.endObject();
  return out;
}

errorValue decodeRangeAnswer(std::string_view body, etcdRange& out) {
  json::value doc;
  if (auto err = parseObject(body, doc)) return err;
  const json::object& o = doc.as_object();
  etcdRange range;
  if (auto err = readHeaderRevision(o, range.Revision)) return err;
  range.More = readBool(o, "more");
  if (const json::value* kvs = o.if_contains("kvs"); kvs && !kvs->is_null()) {
    if (!kvs->is_array()) return "unusable kvs";
    range.Kvs.reserve(kvs->as_array().size());
    for (const json::value& v : kvs->as_array()) {
      etcdKeyValue kv;
      if (auto err = readKeyValue(v, kv)) return err;
      range.Kvs.push_back(std::move(kv));
    }
  }
  out = std::move(range);
  return std::nullopt;
}

std::string encodeTxnRequest(const std::vector<etcdCompare>& compares,
                             const std::vector<etcdWrite>& writes) {
  std::string out;
  jsonWriter w(out);
  w.beginObject();
  w.key("compare");
  w.beginArray();
  for (const etcdCompare& c : compares) {
    w.beginObject();
    w.key("target");
    w.string("MOD");
    w.key("key");
    w.string(base64Encode(c.Key));
    w.key("result");
    w.string("EQUAL");
    w.key("mod_revision");
    w.string(std::to_string(c.ModRevision));
    w.endObject();
  }
  w.endArray();
  w.key("success");
  w.beginArray();
  for (const etcdWrite& write : writes) {
    w.beginObject();
    w.key(write.Value ? "request_put" : "request_delete_range");
    w.beginObject();
    w.key("key");
    w.string(base64Encode(write.Key));
    if (write.Value) {
      w.key("value");
      w.string(base64Encode(*write.Value));
    }
    w.endObject();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

errorValue decodeTxnAnswer(std::string_view body, etcdTxnResult& out) {
  json::value doc;
  if (auto err = parseObject(body, doc)) return err;
  const json::object& o = doc.as_object();
  etcdTxnResult result;
  if (auto err = readHeaderRevision(o, result.Revision)) return err;
  result.Succeeded = readBool(o, "succeeded");
  out = result;
  return std::nullopt;
}

std::string encodeWatchRequest(std::string_view key, std::string_view rangeEnd,
                               std::int64_t startRevision) {
  std::string out;
  jsonWriter w(out);
  w.beginObject();
  w.key("create_request");
  w.beginObject();
  appendRange(w, key, rangeEnd);
  if (startRevision > 0) {
    w.key("start_revision");
    w.string(std::to_string(startRevision));
  }
  w.endObject();
  w.endObject();
  return out;
}

errorValue decodeWatchMessage(std::string_view line, etcdWatchMessage& out) {
  json::value doc;
  if (auto err = parseObject(line, doc)) return err;
  const json::value* result = doc.as_object().if_contains("result");
  if (!result || !result->is_object()) return "a watch message without a result";
  const json::object& o = result->as_object();
  etcdWatchMessage message;
  if (auto err = readHeaderRevision(o, message.Revision)) return err;
  message.Created = readBool(o, "created");
  message.Canceled = readBool(o, "canceled");
  if (auto err = readNumber(o, "compact_revision", message.CompactRevision)) return err;
  if (const json::value* reason = o.if_contains("cancel_reason"); reason && reason->is_string())
    message.CancelReason = std::string(reason->as_string());
  if (const json::value* events = o.if_contains("events"); events && !events->is_null()) {
    if (!events->is_array()) return "unusable events";
    for (const json::value& v : events->as_array()) {
      if (!v.is_object()) return "an event that is not an object";
      const json::object& e = v.as_object();
      etcdWatchEvent event;
      const json::value* type = e.if_contains("type");
      event.Deleted = type && type->is_string() && type->as_string() == "DELETE";
      const json::value* kv = e.if_contains("kv");
      if (!kv) return "an event without its key";
      if (auto err = readKeyValue(*kv, event.Kv)) return err;
      message.Events.push_back(std::move(event));
    }
  }
  out = std::move(message);
  return std::nullopt;
}

std::string encodeAuthRequest(std::string_view user, std::string_view password) {
  std::string out;
  jsonWriter w(out);
  w.beginObject();
  w.key("name");
  w.string(user);
  w.key("password");
  w.string(password);
  w.endObject();
  return out;
}

errorValue decodeAuthAnswer(std::string_view body, std::string& token) {
  json::value doc;
  if (auto err = parseObject(body, doc)) return err;
  const json::value* t = doc.as_object().if_contains("token");
  if (!t || !t->is_string() || t->as_string().empty()) return "etcd gave no token";
  token = std::string(t->as_string());
  return std::nullopt;
}

etcdFailure decodeFailure(std::string_view body) {
  etcdFailure failure;
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (!ec && doc.is_object()) {
    const json::object& o = doc.as_object();
    const json::value* message = o.if_contains("message");
    if (!message) message = o.if_contains("error");
    const json::value* code = o.if_contains("code");
    if (message && message->is_string()) {
      failure.Message = std::string(message->as_string());
      if (code && code->is_int64()) failure.Code = static_cast<int>(code->as_int64());
      return failure;
    }
  }
  failure.Message = std::string(body.substr(0, 200));
  return failure;
}

bool etcdLineSplitter::feed(std::string_view bytes) {
  if (Start > 0 && Start == Held.size()) {
    Held.clear();
    Start = 0;
  }
  Held.append(bytes);
  // Whole lines are taken by next() after each feed, so only the unfinished end can grow.
  std::size_t last = Held.rfind('\n');
  std::size_t from = last == std::string::npos || last < Start ? Start : last + 1;
  return Held.size() - from <= MaxLine;
}

std::optional<std::string> etcdLineSplitter::next() {
  while (true) {
    std::size_t end = Held.find('\n', Start);
    if (end == std::string::npos) {
      Held.erase(0, Start);
      Start = 0;
      return std::nullopt;
    }
    std::string line = Held.substr(Start, end - Start);
    Start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
  }
}
