#include "server/server/httpanswer.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;
using boost::system::error_code;

answerParser::answerParser(std::uint32_t headerLimit) {
  header_limit(headerLimit);
  body_limit(boost::none);  // dropped as it comes; the time limit bounds it
  eager(true);
}

void answerParser::on_request_impl(http::verb, stringView, stringView, int, error_code&) {}

void answerParser::on_response_impl(int code, stringView, int, error_code& ec) {
  facts.status = code;
  // Three digits, yet no status is below 100: such an answer would pass for a success. A 101
  // switches to another protocol, which a request without Upgrade never asks for: what follows
  // is no answer to it.
  if (code < 100 || code == 101) ec = http::error::bad_status;
}

void answerParser::on_field_impl(http::field name, stringView, stringView value, error_code&) {
  if (name == http::field::set_cookie)
    facts.cookies.emplace_back(value);
  else if (name == http::field::location)
    facts.location.assign(value);
}

void answerParser::on_header_impl(error_code&) {}

void answerParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t answerParser::on_body_impl(stringView body, error_code&) {
  return body.size();
}

void answerParser::on_chunk_header_impl(std::uint64_t, stringView, error_code&) {}

std::size_t answerParser::on_chunk_body_impl(std::uint64_t, stringView body, error_code&) {
  return body.size();
}

void answerParser::on_finish_impl(error_code&) {}

answerReader::answerReader(std::uint32_t headerLimit) : headerLimit_(headerLimit) {
  parser_.emplace(headerLimit_);
}

std::size_t answerReader::put(boost::asio::const_buffer bytes, error_code& ec) {
  ec = {};
  std::size_t taken = 0;
  while (!parser_->is_done()) {
    taken += parser_->put(bytes + taken, ec);
    if (ec || !parser_->is_done()) break;
    if (parser_->facts.status >= 200) break;
    parser_.emplace(headerLimit_);  // the final answer follows
  }
  return taken;
}

void answerReader::putEof(error_code& ec) {
  ec = {};
  if (parser_->is_done()) return;
  if (!parser_->got_some()) {
    ec = boost::asio::error::eof;
    return;
  }
  parser_->put_eof(ec);
  if (ec || !parser_->is_done()) ec = boost::asio::error::eof;
}

answerFacts answerReader::take() {
  answerFacts facts = std::move(parser_->facts);
  facts.keepAlive = parser_->keep_alive();
  return facts;
}
