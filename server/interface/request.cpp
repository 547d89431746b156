#include "server/interface/request.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/error.hpp>

#include "server/utils/text.h"

namespace {

// The elements of a comma-separated list over all fields of the name, trimmed; empty elements
// are left out, as the list syntax allows them.
std::vector<std::string_view> listElements(const webRequest& request, http::field name) {
  std::vector<std::string_view> out;
  for (const webField& field : request) {
    if (field.Field != name) continue;
    std::string_view rest = field.Value;
    for (;;) {
      auto comma = rest.find(',');
      auto element = trimBlanks(rest.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isUnreservedOrSubDelim(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// host [":" port] (RFC 9110 section 7.2 with the host syntax of RFC 3986): a bracketed IP
// literal, or a registered name or IPv4 address of unreserved, sub-delimiter and %XX characters.
// An empty value is what a client sends for a target without authority.
bool validHost(std::string_view value) {
  std::size_t end = 0;
  if (!value.empty() && value.front() == '[') {
    end = value.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : value.substr(1, end - 1))
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    ++end;
  } else {
    while (end < value.size() && value[end] != ':') {
      char c = value[end];
      if (c == '%') {
        if (end + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[end + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(value[end + 2])))
          return false;
        end += 3;
        continue;
      }
      if (!isUnreservedOrSubDelim(c)) return false;
      ++end;
    }
  }
  if (end == value.size()) return true;
  if (value[end] != ':') return false;
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(end) + 1, value.end(), isDigit);
}

// RFC 9112 section 6.3: a body whose length cannot be known for sure must not be guessed at,
// or the bytes after it would run as the next request.
int transferEncodingRefusal(const webRequest& head, bool framedChunked) {
  if (head.find(http::field::transfer_encoding) == head.end()) return 0;
  if (head.version() < 11) return 400;
  auto codings = listElements(head, http::field::transfer_encoding);
  if (codings.empty() || !iequals(codings.back(), "chunked") || !framedChunked) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (iequals(codings[i], "chunked")) return 400;
  // The framing is sound, but the body would still be in a coding this server does not decode.
  return codings.size() > 1 ? 501 : 0;
}

}  // namespace

webRequest::webRequest(http::verb method, std::string_view target, unsigned version)
    : Method(method), MethodText(http::to_string(method)), Target(target), Version(version) {}

webRequest::webRequest(const http::request<http::string_body>& request)
    : Method(request.method()),
      MethodText(request.method_string()),
      Target(request.target()),
      Version(request.version()),
      Body(request.body()) {
  for (const auto& field : request) insert(field.name(), field.name_string(), field.value());
}

bool webRequest::keep_alive() const {
  bool close = false, keepAlive = false;
  for (auto option : listElements(*this, http::field::connection)) {
    if (iequals(option, "close")) close = true;
    if (iequals(option, "keep-alive")) keepAlive = true;
  }
  return Version >= 11 ? !close : keepAlive && !close;
}

webField webRequest::fieldAt(std::size_t index) const {
  const fieldSpan& span = Fields[index];
  std::string_view text = FieldText;
  return {span.Field, text.substr(span.NameAt, span.NameSize),
          text.substr(span.ValueAt, span.ValueSize)};
}

webRequest::iterator webRequest::begin() const {
  return {this, 0};
}

webRequest::iterator webRequest::end() const {
  return {this, Fields.size()};
}

webRequest::iterator webRequest::find(http::field name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i)
    if (Fields[i].Field == name) return {this, i};
  return end();
}

webRequest::iterator webRequest::find(std::string_view name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i)
    if (iequals(fieldAt(i).Name, name)) return {this, i};
  return end();
}

std::string_view webRequest::operator[](http::field name) const {
  auto it = find(name);
  return it == end() ? std::string_view() : it->value();
}

std::string_view webRequest::operator[](std::string_view name) const {
  auto it = find(name);
  return it == end() ? std::string_view() : it->value();
}

std::size_t webRequest::count(http::field name) const {
  return static_cast<std::size_t>(std::count_if(Fields.begin(), Fields.end(),
                                                [name](const auto& f) { return f.Field == name; }));
}

void webRequest::setMethod(http::verb method, std::string_view text) {
  Method = method;
  MethodText.assign(text);
}

void webRequest::insert(http::field field, std::string_view name, std::string_view value) {
  fieldSpan span{};
  span.Field = field;
  span.NameAt = static_cast<std::uint32_t>(FieldText.size());
  span.NameSize = static_cast<std::uint32_t>(name.size());
  FieldText.append(name);
  span.ValueAt = static_cast<std::uint32_t>(FieldText.size());
  span.ValueSize = static_cast<std::uint32_t>(value.size());
  FieldText.append(value);
  Fields.push_back(span);
}

void webRequest::fitFieldText() {
  if (FieldText.capacity() > 4096 && FieldText.capacity() > 2 * FieldText.size())
    FieldText.shrink_to_fit();
}

std::size_t webRequest::heldBytes() const {
  return MethodText.capacity() + Target.capacity() + FieldText.capacity() +
         Fields.capacity() * sizeof(fieldSpan) + Body.capacity();
}

int headerRefusal(const webRequest& head, bool framedChunked) {
  // RFC 9112 section 3.2: the Host of an HTTP/1.1 request is required and must be one.
  const std::size_t hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  if (hosts == 1 && !validHost(head[http::field::host])) return 400;
  return transferEncodingRefusal(head, framedChunked);
}

webHostNames webHostNamesFrom(std::string_view setting, std::string_view machineName) {
  webHostNames out;
  auto add = [&out](std::string_view name) {
    if (name == "*") out.Any = true;
    if (!name.empty()) out.Names.push_back(lowerAscii(name));
  };
  add(machineName);
  while (!setting.empty()) {
    auto end = setting.find_first_of(", \t");
    add(setting.substr(0, end));
    setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
  }
  return out;
}

bool hostAllowed(std::string_view host, const webHostNames& names) {
  if (host.empty() || names.Any) return true;
  boost::system::error_code ec;
  if (host.front() == '[') {
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.find(']') - 1)), ec);
    return !ec;
  }
  std::string name = lowerAscii(host.substr(0, host.find(':')));
  if (name.ends_with('.')) name.pop_back();  // the root's dot: the same name
  boost::asio::ip::make_address_v4(name, ec);
  if (!ec) return true;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return std::find(names.Names.begin(), names.Names.end(), name) != names.Names.end();
}

requestStart examineRequestStart(std::string_view bytes) {
  requestStart out;
  for (;;) {
    if (bytes.starts_with("\r\n")) {
      out.Skip += 2;
      bytes.remove_prefix(2);
    } else if (bytes.starts_with('\n')) {
      out.Skip += 1;
      bytes.remove_prefix(1);
    } else {
      break;
    }
  }
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return out;
  out.LineComplete = true;
  std::string_view line = bytes.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // " HTTP/" DIGIT "." DIGIT at the end of the line; other forms are the parser's to refuse.
  constexpr std::size_t versionSize = 9;
  if (line.size() <= versionSize) return out;
  const std::string_view version = line.substr(line.size() - versionSize);
  if (!version.starts_with(" HTTP/") || !isDigit(version[6]) || version[7] != '.' ||
      !isDigit(version[8]))
    return out;
  if (version[6] != '1')
    out.Status = 505;
  else if (version[8] > '1')
    out.MinorAt = line.size() - 1;
  return out;
}

std::string_view requestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  // absolute-form: scheme "://" authority path (RFC 9112 section 3.2.2).
  auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      !std::isalpha(static_cast<unsigned char>(target.front())))
    return target;
  for (char c : target.substr(0, schemeEnd))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return target;
  auto rest = target.substr(schemeEnd + 3);
  auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

webRequestParser::webRequestParser(std::uint32_t headerLimit, std::uint64_t bodyLimit)
    : HeaderLimit(headerLimit) {
  header_limit(headerLimit);
  body_limit(bodyLimit);
}

std::size_t webRequestParser::put(boost::asio::const_buffer buffer, boost::beast::error_code& ec) {
  const bool headerDone = is_header_done();
  Offered = buffer.size();
  std::size_t used = http::basic_parser<true>::put(buffer, ec);
  // Until the header is done the base takes no body bytes, so what it has used is the header.
  if (!headerDone) {
    HeaderBytes += used;
    if (is_header_done() && HeaderBytes > HeaderLimit) {
      ec = http::error::header_limit;
      Refusal = 0;
    }
  }
  return used;
}

void webRequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                       boost::beast::string_view target, int version,
                                       boost::beast::error_code& ec) {
  Request.setMethod(method, methodText);
  Request.setTarget(target);
  Request.setVersion(static_cast<unsigned>(version));
  // The base reads the request line once the whole header is in the bytes it was offered: the
  // fields' names and values fit in that many.
  Request.reserveFieldText(std::min<std::size_t>(Offered, HeaderLimit));
  ec = {};
}

void webRequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                     boost::beast::string_view value,
                                     boost::beast::error_code& ec) {
  // Fields after a chunked body are trailers: merged into the header they could add a second
  // Host or a Cookie the header never had (RFC 9110 section 6.5.1), so they are dropped.
  if (!is_header_done()) Request.insert(name, nameText, value);
  ec = {};
}

void webRequestParser::on_header_impl(boost::beast::error_code& ec) {
  Request.fitFieldText();
  Refusal = headerRefusal(Request, chunked());
  if (!Refusal && Hosts && !hostAllowed(Request[http::field::host], *Hosts)) Refusal = 400;
  ec = Refusal ? boost::beast::error_code(http::error::bad_value) : boost::beast::error_code();
}

void webRequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                         boost::beast::error_code& ec) {
  // The parser has held the length against the body limit already.
  if (length) Request.body().reserve(static_cast<std::size_t>(*length));
  ec = {};
}

std::size_t webRequestParser::on_body_impl(boost::beast::string_view body,
                                           boost::beast::error_code& ec) {
  Request.body().append(body);
  ec = {};
  return body.size();
}

std::size_t webRequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                                 boost::beast::error_code& ec) {
  Request.body().append(body);
  ec = {};
  return body.size();
}
