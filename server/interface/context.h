#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include "server/interface/compress.h"
#include "server/interface/logger.h"
#include "server/interface/request.h"
#include "server/interface/session.h"

namespace http = boost::beast::http;

/// A handler's failure that carries an HTTP status: 404 for the not-found answer, 405 for the
/// method-not-allowed answer. Any other exception out of a handler counts as status 500. Thrown by
/// routing and ctx.file only; a handler answers its own refusals with text()
/// (server/utils/errors.h).
struct httpError : std::runtime_error {
  int status;
  explicit httpError(int s) : std::runtime_error("http error"), status(s) {}
};

/// The context of one request, handed to the layers and handlers. The response is built here and
/// sent once the chain has returned.
struct webContext {
 private:
  std::unique_ptr<const webRequest> OwnedRequest;  // only for a request built in memory

 public:
  const webRequest& Request;
  http::response<http::string_body> Response;
  std::map<std::string, std::string, std::less<>> Params;
  std::string RemoteAddress;
  std::string Path;  // the request path, percent-decoded
  const sessionStore* Sessions = nullptr;
  std::map<std::string, webSession, std::less<>> SessionCache;
  webLogger* Logger = nullptr;
  /// Gives the connection what to run should it be closed while the handler waits (see
  /// webWatch::entry::onClosed); empty outside a connection.
  std::function<void(std::function<void()>)> WhenClosed;
  bool Started = false;  // a status has been written: later ones are ignored

  explicit webContext(const webRequest& request) : Request(request) {}
  /// For a request built in memory: the context reads a copy of its own.
  explicit webContext(const http::request<http::string_body>& request)
      : OwnedRequest(std::make_unique<const webRequest>(request)), Request(*OwnedRequest) {}

  /// The first value of the form field, from the query and (POST, PUT, PATCH) the body; "" when
  /// it is given nowhere.
  std::string formValue(std::string_view name);
  /// The text that matched :name in the route.
  std::string param(std::string_view name) const;
  /// True when the URL query holds the field (with any value or none).
  bool queryHas(std::string_view name) const;

  /// Plain text answer, "text/plain; charset=UTF-8".
  void text(int status, std::string_view body);
  /// JSON answer, "application/json; charset=UTF-8", followed by a line feed; indented when the
  /// query holds "pretty".
  void json(int status, const boost::json::value& value);
  /// JSON answer as json() makes it, from text already written in the layout that
  /// wantsPrettyJson() asks for; the line feed is added here.
  void jsonText(int status, std::string_view text);
  /// The JSON answer of jsonText(200, text) with a weak ETag of the text, or 304 with only the
  /// ETag when the request's If-None-Match names it, so a poller that has the text already gets
  /// no body.
  void jsonTagged(std::string_view text);
  /// jsonTagged, or jsonText(200, ...) without tagged, of a kept answer with its kept tag; when
  /// the request takes gzip and the answer's stream is made, the body is that stream with
  /// Content-Encoding gzip, which the server sends as it is.
  void jsonKept(const keptAnswer& answer, bool tagged);
  /// True when the answer may go out compressed: not HEAD, and Accept-Encoding asks for gzip.
  bool takesGzip() const;
  /// True when the request's If-None-Match names the tag.
  bool noneMatch(std::string_view tag) const;
  /// True when the JSON answer should be indented (the query holds "pretty").
  bool wantsPrettyJson() const { return queryHas("pretty"); }
  /// The file's contents with Content-Type from its extension and Last-Modified; 304/412 for
  /// conditional requests; a directory serves its index.html. Throws httpError(404) when the
  /// file cannot be opened.
  void file(const std::string& path);
  /// A redirect; throws std::runtime_error("invalid redirect status code") outside 300 to 308.
  void redirect(int status, std::string_view location);
  /// The status alone, no body.
  void status(int status);

  std::optional<std::map<std::string, std::string, std::less<>>> formCache;
};

/// ctx.jsonKept(answer, tagged) once the answer's gzip stream is made, when this request would
/// send it: a large one is made on compressionThread(), so that no network thread deflates
/// megabytes. answer must outlive the wait.
boost::asio::awaitable<void> answerKept(webContext& ctx, const keptAnswer& answer, bool tagged);

/// An empty body buffer of at least the capacity, reusing one kept by keepSpareBody on this
/// thread when there is one large enough.
std::string spareBody(std::size_t capacity);
/// Keeps the buffer of a body already sent, for a later answer on this thread.
void keepSpareBody(std::string body);

/// A route's handler or a guard: a coroutine on the request's context.
using webHandler = std::function<boost::asio::awaitable<void>(webContext&)>;
