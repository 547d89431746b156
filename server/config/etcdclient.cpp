#include "server/config/etcdclient.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// The most a watch holds of bytes read but not yet parsed.
constexpr std::size_t readRoom = std::size_t{64} << 10;

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The host and port of "host:port" or "[v6]:port", the host without brackets.
std::pair<std::string, std::string> splitEndpoint(const std::string& endpoint) {
  std::size_t colon = endpoint.rfind(':');
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, endpoint.substr(colon + 1)};
}

asio::awaitable<errorValue> connectMember(beast::tcp_stream& stream, const std::string& endpoint) {
  auto [host, port] = splitEndpoint(endpoint);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, addresses] = co_await resolver.async_resolve(host, port, asTuple);
  if (rec) co_return "etcd " + endpoint + ": " + rec.message();
  auto [cec, reached] = co_await stream.async_connect(addresses, asTuple);
  if (cec) co_return "etcd " + endpoint + ": " + cec.message();
  co_return std::nullopt;
}

http::request<http::string_body> gatewayRequest(const std::string& endpoint,
                                                const std::string& path, const std::string& body,
                                                const std::string& token) {
  http::request<http::string_body> request(http::verb::post, path, 11);
  request.set(http::field::host, endpoint);
  request.set(http::field::content_type, "application/json");
  if (!token.empty()) request.set(http::field::authorization, token);
  request.body() = body;
  request.prepare_payload();
  return request;
}

// Connects to the member within limit and sends it a POST of body to path; why not, otherwise.
asio::awaitable<errorValue> sendToMember(beast::tcp_stream& stream, std::chrono::milliseconds limit,
                                         const std::string& endpoint, const std::string& path,
                                         const std::string& body, const std::string& token) {
  stream.expires_after(limit);
  if (auto err = co_await connectMember(stream, endpoint)) co_return err;
  http::request<http::string_body> request = gatewayRequest(endpoint, path, body, token);
  auto [wec, written] = co_await http::async_write(stream, request, asTuple);
  if (wec) co_return "etcd " + endpoint + ": " + wec.message();
  co_return std::nullopt;
}

}  // namespace

errorValue etcdSettingsFromEnvironment(std::optional<etcdSettings>& out) {
  out.reset();
  const char* registry = environment(registryVariable);
  if (!registry) return std::nullopt;
  etcdSettings settings;
  if (auto err = parseEtcdTarget(registry, settings.Target))
    return std::string(registryVariable) + ": " + *err;
  if (auto err = etcdCredentialsFromEnvironment(settings)) return err;
  out = std::move(settings);
  return std::nullopt;
}

errorValue etcdCredentialsFromEnvironment(etcdSettings& settings) {
  for (const char* name : {etcdCaVariable, etcdCertVariable, etcdKeyVariable}) {
    if (environment(name))
      return std::string(name) +
             ": TLS to etcd is not supported yet; reach etcd over a private "
             "network or loopback";
  }
  if (const char* user = environment(etcdUserVariable)) settings.User = user;
  if (const char* file = environment(etcdPasswordFileVariable)) {
    if (settings.User.empty())
      return std::string(etcdPasswordFileVariable) + " is set without " + etcdUserVariable;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::string(etcdPasswordFileVariable) + ": cannot read " + file;
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is one line, as an editor or echo leaves it.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
    settings.Password = std::move(password);
  } else if (!settings.User.empty()) {
    return std::string(etcdUserVariable) + " is set without " + etcdPasswordFileVariable;
  }
  return std::nullopt;
}

etcdClient::etcdClient(etcdSettings settings) : Settings(std::move(settings)) {}

std::string etcdClient::currentToken() {
  std::lock_guard hold(TokenLock);
  return Token;
}

asio::awaitable<etcdClient::answer> etcdClient::postOnce(const std::string& path,
                                                         const std::string& body,
                                                         const std::string& token) {
  answer result;
  const std::size_t members = Settings.Target.Endpoints.size();
  const std::size_t first = Preferred.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < members; ++i) {
    const std::size_t at = (first + i) % members;
    const std::string& endpoint = Settings.Target.Endpoints[at];
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (auto err = co_await sendToMember(stream, Settings.Limit, endpoint, path, body, token)) {
      result.Error = err;
      continue;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 << 10);
    parser.body_limit(Settings.MaxAnswer);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (rec == http::error::body_limit) {
      // The member answered; an answer beyond the bound is ours to refuse, not its failure.
      result.Error = "etcd " + endpoint + ": an answer larger than " +
                     std::to_string(Settings.MaxAnswer) + " bytes";
      co_return result;
    }
    if (rec) {
      result.Error = "etcd " + endpoint + ": " + rec.message();
      continue;
    }
    result.Error.reset();
    result.Status = parser.get().result_int();
    result.Body = std::move(parser.get().body());
    // A member that cannot serve (no leader, say, cut off from the others) answers 503: another
    // member may. Its answer is kept in case none can.
    if (result.Status >= 500 && i + 1 < members) continue;
    Preferred.store(at, std::memory_order_relaxed);
    co_return result;
  }
  co_return result;
}

asio::awaitable<errorValue> etcdClient::authenticate(std::string& token) {
  std::string body = encodeAuthRequest(Settings.User, Settings.Password);
  // Named: GCC 12 destroys temporaries inside a co_await expression twice.
  const std::string path = "/v3/auth/authenticate";
  const std::string noToken;
  answer got = co_await postOnce(path, body, noToken);
  if (got.Error) co_return got.Error;
  if (got.Status != 200)
    co_return "etcd refused the user " + Settings.User + ": " + decodeFailure(got.Body).Message;
  if (auto err = decodeAuthAnswer(got.Body, token)) co_return err;
  std::lock_guard hold(TokenLock);
  Token = token;
  co_return std::nullopt;
}

asio::awaitable<etcdClient::answer> etcdClient::post(std::string path, std::string body) {
  std::string token;
  if (!Settings.User.empty()) {
    token = currentToken();
    if (token.empty()) {
      if (auto err = co_await authenticate(token)) {
        answer failed;
        failed.Error = err;
        co_return failed;
      }
    }
  }
  answer got = co_await postOnce(path, body, token);
  // Tokens expire (5 minutes by default) and a member that restarted knows none of them.
  if (!got.Error && got.Status != 200 && !Settings.User.empty() &&
      decodeFailure(got.Body).Code == etcdCodeUnauthenticated) {
    if (auto err = co_await authenticate(token)) {
      got.Error = err;
      co_return got;
    }
    got = co_await postOnce(path, body, token);
  }
  co_return got;
}

asio::awaitable<etcdSnapshot> etcdClient::readPrefix(std::string prefix) {
  etcdSnapshot snapshot;
  const std::string end = prefixRangeEnd(prefix);
  std::string from = prefix;
  while (true) {
    std::string body = encodeRangeRequest(from, end, snapshot.Revision, Settings.PageSize);
    std::string path = "/v3/kv/range";
    answer got = co_await post(std::move(path), std::move(body));
    if (got.Error) {
      snapshot.Error = got.Error;
      co_return snapshot;
    }
    if (got.Status != 200) {
      snapshot.Error = "etcd: " + decodeFailure(got.Body).Message;
      co_return snapshot;
    }
    etcdRange page;
    if (auto err = decodeRangeAnswer(got.Body, page)) {
      snapshot.Error = err;
      co_return snapshot;
    }
    // Every later page is read at the first page's revision, so the pages make one snapshot.
    if (snapshot.Revision == 0) snapshot.Revision = page.Revision;
    for (etcdKeyValue& kv : page.Kvs) snapshot.Kvs.push_back(std::move(kv));
    if (!page.More || page.Kvs.empty()) co_return snapshot;
    // The next key after the last one read.
    from = snapshot.Kvs.back().Key + std::string(1, '\0');
  }
}

asio::awaitable<etcdTxnOutcome> etcdClient::txn(std::vector<etcdCompare> compares,
                                                std::vector<etcdWrite> writes) {
  etcdTxnOutcome outcome;
  std::string path = "/v3/kv/txn";
  std::string body = encodeTxnRequest(compares, writes);
  answer got = co_await post(std::move(path), std::move(body));
  if (got.Error) {
    outcome.Error = got.Error;
  } else if (got.Status != 200) {
    outcome.Error = "etcd: " + decodeFailure(got.Body).Message;
  } else {
    outcome.Error = decodeTxnAnswer(got.Body, outcome.Result);
  }
  co_return outcome;
}

asio::awaitable<etcdWatchEnd> etcdClient::watch(
    std::string prefix, std::int64_t from, std::chrono::milliseconds idle,
    std::function<void(const etcdWatchMessage&)> onMessage) {
  etcdWatchEnd end;
  end.Next = from;
  std::string token;
  if (!Settings.User.empty()) {
    token = currentToken();
    if (token.empty()) {
      if (auto err = co_await authenticate(token)) {
        end.Error = err;
        co_return end;
      }
    }
  }
  const std::string body = encodeWatchRequest(prefix, prefixRangeEnd(prefix), from);
  const std::string watchPath = "/v3/watch";
  const std::size_t members = Settings.Target.Endpoints.size();
  const std::size_t first = Preferred.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < members; ++i) {
    const std::size_t at = (first + i) % members;
    const std::string& endpoint = Settings.Target.Endpoints[at];
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (auto err =
            co_await sendToMember(stream, Settings.Limit, endpoint, watchPath, body, token)) {
      end.Error = err;
      continue;
    }
    beast::flat_buffer buffer(readRoom);
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 << 10);
    auto [rec, got] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    if (rec) {
      end.Error = "etcd " + endpoint + ": " + rec.message();
      continue;
    }
    // As for a request: a member that cannot serve the watch leaves it to the next one.
    if (parser.get().result_int() >= 500 && i + 1 < members) {
      end.Error = "etcd " + endpoint + " answered " + std::to_string(parser.get().result_int());
      continue;
    }
    // What the members tried before said is no longer the outcome.
    end.Error.reset();
    Preferred.store(at, std::memory_order_relaxed);
    end.Opened = parser.get().result_int() == 200;
    if (parser.get().result_int() != 200 || !parser.chunked()) {
      // An error answer is one small body; the stream itself is bounded line by line below.
      parser.body_limit(Settings.MaxAnswer);
      auto [rec, read] = co_await http::async_read(stream, buffer, parser, asTuple);
      if (rec) {
        end.Error = "etcd " + endpoint + ": " + rec.message();
      } else {
        etcdFailure failure = decodeFailure(parser.get().body());
        if (failure.Code == etcdCodeUnauthenticated) {
          std::lock_guard hold(TokenLock);
          Token.clear();  // the next attempt fetches a new one
        }
        end.Error = "etcd: " + failure.Message;
      }
      co_return end;
    }

    parser.body_limit(boost::none);
    etcdLineSplitter lines(Settings.MaxAnswer);
    errorValue failed;
    bool ended = false;
    auto takeChunk = [&](std::uint64_t, std::string_view bytes, error_code& ec) -> std::size_t {
      if (!lines.feed(bytes)) {
        failed = "etcd " + endpoint + ": a watch message larger than " +
                 std::to_string(Settings.MaxAnswer) + " bytes";
        ec = http::error::body_limit;
        return bytes.size();
      }
      while (std::optional<std::string> line = lines.next()) {
        etcdWatchMessage message;
        if (auto err = decodeWatchMessage(*line, message)) {
          failed = "etcd " + endpoint + ": " + *err;
          ec = http::error::bad_chunk;
          return bytes.size();
        }
        if (message.Canceled) {
          ended = true;
          end.Compacted = message.CompactRevision > 0;
          if (!end.Compacted)
            failed = "etcd cancelled the watch: " + (message.CancelReason.empty()
                                                         ? std::string("no reason given")
                                                         : message.CancelReason);
          ec = http::error::end_of_stream;
          return bytes.size();
        }
        if (!message.Events.empty()) {
          onMessage(message);
          end.Next = message.Events.back().Kv.ModRevision + 1;
        }
      }
      return bytes.size();
    };
    parser.on_chunk_body(takeChunk);
    while (!parser.is_done()) {
      stream.expires_after(idle);
      auto [rec, read] = co_await http::async_read_some(stream, buffer, parser, asTuple);
      if (ended) {
        end.Unusable = failed.has_value();
        if (failed) end.Error = failed;
        break;
      }
      if (failed) {
        end.Error = failed;
        end.Unusable = true;
        break;
      }
      if (rec == beast::error::timeout) {
        end.Idle = true;
        break;
      }
      if (rec) {
        end.Error = "etcd " + endpoint + ": " + rec.message();
        break;
      }
    }
    if (parser.is_done() && !ended && !end.Error)
      end.Error = "etcd " + endpoint + " ended the watch";
    co_return end;
  }
  co_return end;
}
