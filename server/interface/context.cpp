#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/interface/context.h"
#include "server/interface/etag.h"
#include "server/interface/forms.h"
#include "server/utils/format.h"
#include "server/utils/json.h"
#include "server/utils/offload.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;

namespace {

std::string_view queryOf(const webRequest& request) {
  std::string_view target = request.target();
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// Claims the response for a status; a response already started keeps what it has.
bool startResponse(webContext& ctx, int status) {
  if (ctx.Started) {
    webDiagnostic(formatMessage("response already started; status %d ignored", {status}));
    return false;
  }
  ctx.Response.result(static_cast<unsigned>(status));
  ctx.Started = true;
  return true;
}

void defaultContentType(webContext& ctx, std::string_view type) {
  if (ctx.Response.find(http::field::content_type) == ctx.Response.end())
    ctx.Response.set(http::field::content_type, type);
}

// Only the last path part and its last dot count, and case matters: "app.min.js" is JavaScript,
// while "logo.PNG" and "a.css/readme" get the fallback type.
std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [suffix, type] : types) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::int64_t> headerDate(const webRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return parseHTTPDate(it->value());
}

// If-Match and If-None-Match over all their fields: absent, "*", or a list of entity tags.
enum class tagCondition { absent, any, tags };

// "*" counts only as the exact value of a single field. A second field makes the result tags, even
// when both hold "*".
tagCondition tagConditionOf(const webRequest& request, http::field field) {
  bool present = false;
  std::string_view only;
  for (const webField& f : request) {
    if (f.Field != field) continue;
    if (present) return tagCondition::tags;
    present = true;
    only = f.Value;
  }
  if (!present) return tagCondition::absent;
  return only == "*" ? tagCondition::any : tagCondition::tags;
}

// The conditional-request rules for a file whose only validator is its modification time, in
// the order of RFC 9110 section 13.2.2; 0 when the file is to be sent. Without an entity tag
// no listed tag can match, and "*" matches because the file exists.
int preconditionStatus(const webRequest& request, std::int64_t modified) {
  const bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
  const tagCondition ifMatch = tagConditionOf(request, http::field::if_match);
  if (ifMatch == tagCondition::tags) return 412;
  // The date is read only without If-Match; a "*" there passes and skips it. Equal seconds pass
  // too: against a date of 100, a file modified at 100 goes on and one at 101 gives 412.
  if (ifMatch == tagCondition::absent) {
    auto since = headerDate(request, http::field::if_unmodified_since);
    if (since && modified > *since) return 412;
  }
  const tagCondition ifNoneMatch = tagConditionOf(request, http::field::if_none_match);
  if (ifNoneMatch == tagCondition::any) return readOnly ? 304 : 412;
  // Listed tags in If-None-Match switch If-Modified-Since off, so the file is sent even where the
  // date alone would give 304.
  if (ifNoneMatch == tagCondition::absent && readOnly) {
    auto since = headerDate(request, http::field::if_modified_since);
    if (since && modified <= *since) return 304;
  }
  return 0;
}

}  // namespace

namespace {

// A polled answer of some tens of KB would otherwise be allocated and freed for every request,
// and freeing it at the top of the heap hands its pages back to the kernel only to fault them
// in again for the next one. One pool for all threads: a connection's coroutine may send on
// another thread than it answered on, so pools per thread would drain on one and overflow on
// another. It is held only to move a string.
constexpr std::size_t spareBodies = 16;
constexpr std::size_t spareBodyLargest = std::size_t{256} * 1024;

std::mutex spareLock;
std::vector<std::string> spares;  // guarded by spareLock

}  // namespace

std::string spareBody(std::size_t capacity) {
  std::string body;
  {
    std::lock_guard lock(spareLock);
    // Searches from the newest spare. A reverse iterator's base() lies one past its element, so
    // the next iterator's base() is the element itself: with three spares and a match at index 2,
    // it.base() would be the end, while this erases index 2.
    for (auto it = spares.rbegin(); it != spares.rend(); ++it) {
      if (it->capacity() >= capacity) {
        body = std::move(*it);
        spares.erase(std::next(it).base());
        break;
      }
    }
  }
  body.clear();
  body.reserve(capacity);
  return body;
}

void keepSpareBody(std::string body) {
  // Large strings would pin memory in the pool, and small ones are cheap to allocate anew. A
  // string that is refused, or finds the pool full, is freed on return.
  if (body.capacity() > spareBodyLargest || body.capacity() < 4096) return;
  std::lock_guard lock(spareLock);
  if (spares.size() < spareBodies) spares.push_back(std::move(body));
}

std::string webContext::formValue(std::string_view name) {
  // Parses once, so postUser's reads of username and password share one pass. The body is read
  // only for POST, PUT and PATCH, the query for any method. A missing field and an empty one both
  // come back as an empty string.
  if (!formCache) {
    formFields fields;
    auto method = Request.method();
    bool bodyMethod =
        method == http::verb::post || method == http::verb::put || method == http::verb::patch;
    std::string_view contentType = Request[http::field::content_type];
    if (bodyMethod && mediaTypeIs(contentType, "application/x-www-form-urlencoded"))
      parseUrlEncoded(Request.body(), fields);
    parseUrlEncoded(queryOf(Request), fields);
    if (bodyMethod) {
      if (auto boundary = multipartBoundary(contentType))
        parseMultipart(Request.body(), *boundary, fields);
    }
    formCache = std::move(fields);
  }
  auto it = formCache->find(name);
  return it == formCache->end() ? std::string() : it->second;
}

std::string webContext::param(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

// Parses the query afresh and ignores formCache, so a field of that name in the body does not
// count.
bool webContext::queryHas(std::string_view name) const {
  formFields fields;
  parseUrlEncoded(queryOf(Request), fields);
  return fields.contains(name);
}

void webContext::text(int status, std::string_view body) {
  if (!startResponse(*this, status)) return;
  defaultContentType(*this, "text/plain; charset=UTF-8");
  Response.body().assign(body);
}

void webContext::json(int status, const boost::json::value& value) {
  if (!startResponse(*this, status)) return;
  defaultContentType(*this, "application/json; charset=UTF-8");
  Response.body() = jsonWrite(value, queryHas("pretty"));
  Response.body() += '\n';
}

void webContext::jsonText(int status, std::string_view text) {
  if (!startResponse(*this, status)) return;
  defaultContentType(*this, "application/json; charset=UTF-8");
  auto& body = Response.body();
  // The extra byte is for the newline, which then needs no second allocation.
  body = spareBody(text.size() + 1);
  body.assign(text);
  body += '\n';
}

bool webContext::noneMatch(std::string_view tag) const {
  for (const webField& field : Request)
    if (field.Field == http::field::if_none_match && noneMatchNames(field.Value, tag)) return true;
  return false;
}

void webContext::jsonTagged(std::string_view text) {
  if (Started) {
    jsonText(200, text);
    return;
  }
  std::string tag = entityTag(text);
  if (noneMatch(tag))
    status(304);
  else
    jsonText(200, text);
  Response.set(http::field::etag, tag);
}

bool webContext::takesGzip() const {
  if (Request.method() == http::verb::head) return false;
  auto acceptEncoding = Request.find(http::field::accept_encoding);
  return acceptEncoding != Request.end() && acceptsGzip(acceptEncoding->value());
}

void webContext::jsonKept(const keptAnswer& answer, bool tagged) {
  const bool unchanged = tagged && !Started && noneMatch(answer.tag());
  const std::string* packed = takesGzip() && answer.gzipMade() ? answer.gzip() : nullptr;
  if (unchanged) {
    status(304);
  } else if (packed && startResponse(*this, 200)) {
    defaultContentType(*this, "application/json; charset=UTF-8");
    Response.body() = spareBody(packed->size());
    Response.body().assign(*packed);
    Response.set(http::field::content_encoding, "gzip");
  } else {
    jsonText(200, answer.text());
  }
  if (tagged) Response.set(http::field::etag, answer.tag());
}

asio::awaitable<void> answerKept(webContext& ctx, const keptAnswer& answer, bool tagged) {
  const bool sent = !(tagged && !ctx.Started && ctx.noneMatch(answer.tag()));
  if (sent && ctx.takesGzip() && !answer.gzipMade()) {
    if (answer.text().size() > keptAnswerOffloaded) {
      auto pack = [&answer] { return answer.gzip() != nullptr; };
      co_await offload(compressionThread(), std::move(pack));
    } else {
      answer.gzip();
    }
  }
  ctx.jsonKept(answer, tagged);
}

void webContext::file(const std::string& path) {
  std::string name = path;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) throw httpError(404);
  if (S_ISDIR(st.st_mode)) {
    name += name.ends_with('/') ? "index.html" : "/index.html";
    if (::stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw httpError(404);
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) throw httpError(404);
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) throw httpError(404);

  const std::int64_t modified = st.st_mtim.tv_sec;
  const int failed = preconditionStatus(Request, modified);
  if (failed == 412) {
    status(412);
    return;
  }
  if (failed == 304) {
    if (startResponse(*this, 304))
      Response.set(http::field::last_modified, formatHTTPDate(modified));
    return;
  }
  if (!startResponse(*this, 200)) return;
  defaultContentType(*this, contentTypeFor(name));
  Response.set(http::field::last_modified, formatHTTPDate(modified));
  Response.body() = std::move(contents).str();
}

void webContext::redirect(int status, std::string_view location) {
  // Thrown before the response is claimed, so the caller can still answer otherwise.
  if (status < 300 || status > 308) throw std::runtime_error("invalid redirect status code");
  if (!startResponse(*this, status)) return;
  Response.set(http::field::location, location);
}

void webContext::status(int status) {
  startResponse(*this, status);
}
