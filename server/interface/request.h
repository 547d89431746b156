#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace http = boost::beast::http;

/// One header field of a request: views into the request that holds it.
struct webField {
  http::field Field = http::field::unknown;  // unknown for a name without a constant
  std::string_view Name;
  std::string_view Value;

  http::field name() const { return Field; }
  std::string_view name_string() const { return Name; }
  std::string_view value() const { return Value; }
};

/// One request as read from a connection. Its fields live in a container of its own, so that a
/// single field may be as long as the whole header limit. The accessors read like those of a
/// Beast request.
class webRequest {
 public:
  class iterator;

  webRequest() = default;
  webRequest(http::verb method, std::string_view target, unsigned version);
  /// A copy of a request built in memory.
  explicit webRequest(const http::request<http::string_body>& request);

  http::verb method() const { return Method; }
  std::string_view method_string() const { return MethodText; }
  std::string_view target() const { return Target; }
  unsigned version() const { return Version; }
  const std::string& body() const { return Body; }
  std::string& body() { return Body; }
  /// Whether the connection stays open after the answer: HTTP/1.1 unless a Connection field
  /// says "close", HTTP/1.0 only when one says "keep-alive".
  bool keep_alive() const;

  /// The fields in the order received; several of one name each appear.
  iterator begin() const;
  iterator end() const;
  /// The first field of that name (compared without regard to case), or end().
  iterator find(http::field name) const;
  iterator find(std::string_view name) const;
  /// The value of the first field of that name; empty when there is none.
  std::string_view operator[](http::field name) const;
  std::string_view operator[](std::string_view name) const;
  /// The number of fields of that name.
  std::size_t count(http::field name) const;

  void setMethod(http::verb method, std::string_view text);
  void setTarget(std::string_view target) { Target.assign(target); }
  void setVersion(unsigned version) { Version = version; }
  /// Appends a field: its constant (unknown when the name has none) and its name as written.
  /// All names and values together may take up to 4 GiB.
  void insert(http::field field, std::string_view name, std::string_view value);
  /// Makes room for fields of that many bytes of names and values in all, so that adding them
  /// never holds twice what they need.
  void reserveFieldText(std::size_t bytes) { FieldText.reserve(bytes); }
  /// Gives back what reserveFieldText made room for beyond the fields, when that is much.
  void fitFieldText();
  /// The bytes the request's storage holds (what it could take without growing), for the
  /// memory budget.
  std::size_t heldBytes() const;

 private:
  // Names and values of all fields in one buffer, each field a few offsets into it: a 1 MiB
  // header of 262 000 empty fields holds 5.5 MiB so, 18 MiB as two strings a field.
  struct fieldSpan {
    std::uint32_t NameAt, NameSize, ValueAt, ValueSize;
    http::field Field;
  };
  webField fieldAt(std::size_t index) const;

  http::verb Method = http::verb::get;
  std::string MethodText = "GET";
  std::string Target = "/";
  unsigned Version = 11;
  std::string FieldText;
  std::vector<fieldSpan> Fields;
  std::string Body;
};

class webRequest::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = webField;
  using difference_type = std::ptrdiff_t;
  using reference = webField;
  struct pointer {
    webField Field;
    const webField* operator->() const { return &Field; }
  };

  iterator() = default;
  webField operator*() const { return Request->fieldAt(Index); }
  pointer operator->() const { return {**this}; }
  iterator& operator++() {
    ++Index;
    return *this;
  }
  iterator operator++(int) {
    iterator before = *this;
    ++Index;
    return before;
  }
  bool operator==(const iterator& other) const { return Index == other.Index; }

 private:
  friend class webRequest;
  iterator(const webRequest* request, std::size_t index) : Request(request), Index(index) {}
  const webRequest* Request = nullptr;
  std::size_t Index = 0;
};

/// The status the HTTP layer answers, before the body is read, for a request head whose framing
/// or Host cannot be trusted; 0 when the head passes. 400: an HTTP/1.1 request without a Host
/// field, more than one Host field, a Host that is not host[:port], Transfer-Encoding in an
/// HTTP/1.0 request, or a Transfer-Encoding whose last coding is not "chunked" (or that the
/// framing parser did not read as chunked). 501: a coding before the final "chunked".
int headerRefusal(const webRequest& head, bool framedChunked);

/// The host names the web port answers to, besides IP literals and localhost: the machine's own
/// name and those an operator sets (SENSORGATE_WEB_HOSTS). Any takes every name.
struct webHostNames {
  std::vector<std::string> Names;  ///< lower case
  bool Any = false;
};

/// The names of a setting's text (separated by commas or blanks; "*" takes any name) and the
/// machine's own name.
webHostNames webHostNamesFrom(std::string_view setting, std::string_view machineName);

/// True when a request with this Host field value may reach the interface: an empty value (a
/// target without authority), an IP literal (which no name's owner can point elsewhere),
/// "localhost" or a name under it, or one of names, compared without regard to case; the port is
/// not looked at. Any other name may be one that its owner pointed here a moment ago, to reach
/// this interface from a page of theirs (DNS rebinding).
bool hostAllowed(std::string_view host, const webHostNames& names);

/// What the first bytes of a request ask for before the parser reads them (RFC 9112 sections
/// 2.2 and 2.3): empty lines in front of the request line are dropped, a minor version above 1
/// is read as HTTP/1.1, and a major version other than 1 is answered 505. Anything else about
/// the request line is the parser's to judge.
struct requestStart {
  std::size_t Skip = 0;       ///< bytes of empty lines to drop first
  bool LineComplete = false;  ///< the request line after them is all there (nothing to do yet)
  int Status = 0;             ///< 505 for another major version, else 0
  /// Where, after the skipped bytes, the minor version digit to read as 1 is; npos for none.
  std::size_t MinorAt = std::string_view::npos;
};
requestStart examineRequestStart(std::string_view bytes);

/// The path part of a request target, the query left out: the target itself in origin form
/// ("/a/b?q"), the path of an absolute-form target ("http://host:9080/a/b?q"; "/" when it has
/// none), and any other target unchanged.
std::string_view requestPath(std::string_view target);

/// Reads one request into a webRequest; a fresh parser for each request. A header over
/// headerLimit bytes, request line and blank line included, ends put() with
/// http::error::header_limit; a body over bodyLimit with http::error::body_limit. The checks of
/// headerRefusal run once the header is complete: a refused head ends put() with an error, and
/// refusal() gives the status to answer.
class webRequestParser : public http::basic_parser<true> {
 public:
  webRequestParser(std::uint32_t headerLimit, std::uint64_t bodyLimit);

  /// The base's put(), with the header limit held against the whole header: the base holds the
  /// request line and the fields to it each on their own.
  std::size_t put(boost::asio::const_buffer buffer, boost::beast::error_code& ec);

  webRequest& get() { return Request; }
  webRequest release() { return std::move(Request); }
  /// The status headerRefusal gave the head, 0 while it has not refused it.
  int refusal() const { return Refusal; }
  /// Also refuses (400) a head whose Host is not allowed by names (see hostAllowed); names must
  /// outlive the parser.
  void allowHosts(const webHostNames* names) { Hosts = names; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  webRequest Request;
  const webHostNames* Hosts = nullptr;
  int Refusal = 0;
  std::uint32_t HeaderLimit;
  std::size_t HeaderBytes = 0;
  std::size_t Offered = 0;  // bytes of the put() in progress
};
