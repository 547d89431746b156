#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

// The database answers with a few hundred bytes of header; the cookie jar keeps cookies of up to
// 4 KiB. Anything past this is not an answer worth reading.
inline constexpr std::uint32_t answerHeaderLimit = 256 * 1024;

/// What the client keeps of an answer.
struct answerFacts {
  int status = 0;
  std::string location;
  std::vector<std::string> cookies;  ///< the Set-Cookie values, in the order they came
  bool keepAlive = false;            ///< whether the connection may carry another request
};

/// Reads one answer: its status, whether the connection may carry another request, the cookies
/// it sets and where it points to. The body is read and dropped. The fields stay here, not in a
/// general header container, which also takes any field length the header limit allows.
class answerParser : public boost::beast::http::basic_parser<false> {
 public:
  explicit answerParser(std::uint32_t headerLimit = answerHeaderLimit);

  answerFacts facts;  // all but keepAlive, which the parser itself tells

 private:
  using errorCode = boost::system::error_code;
  using stringView = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, stringView, stringView, int, errorCode&) override;
  void on_response_impl(int code, stringView, int, errorCode&) override;
  void on_field_impl(boost::beast::http::field name, stringView, stringView value,
                     errorCode&) override;
  void on_header_impl(errorCode&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override;
  std::size_t on_body_impl(stringView body, errorCode&) override;
  void on_chunk_header_impl(std::uint64_t, stringView, errorCode&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, stringView body, errorCode&) override;
  void on_finish_impl(errorCode&) override;
};

/// Reads the final answer to a request off a connection's bytes as they come; interim 1xx answers
/// are passed over. Pure: the caller reads the socket and keeps the bytes not yet taken.
class answerReader {
 public:
  /// headerLimit bounds the header, and also each chunk-size line and the trailer of a body.
  explicit answerReader(std::uint32_t headerLimit = answerHeaderLimit);

  /// Takes what it can of bytes (all that came and was not taken before) and tells how many bytes
  /// it took: the rest must be offered again, with what comes after them. ec is none or need_more
  /// while the answer goes on, header_limit when what it waits for would pass the limit, another
  /// error when the bytes are no answer; nothing is taken once done.
  std::size_t put(boost::asio::const_buffer bytes, boost::system::error_code& ec);
  /// The connection ended: that completes an answer that runs to the end of its connection; ec
  /// is eof when there is no answer, or only part of one.
  void putEof(boost::system::error_code& ec);
  /// Whether the final answer has been read.
  bool done() const { return parser_->is_done(); }
  /// The facts of the final answer, once done; to be called once.
  answerFacts take();

 private:
  std::uint32_t headerLimit_;
  std::size_t headerTaken_ = 0;  // bytes of the current answer's header taken so far
  std::optional<answerParser> parser_;
};
