#include "server/server/httpanswer.h"

#include <algorithm>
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
  // Three digits, yet statuses run from 100 to 599: one below would pass for a success, one above
  // for a refusal, which drops the readings. A 101 switches to another protocol, which a request
  // without Upgrade never asks for: what follows is no answer to it.
  if (code < 100 || code > 599 || code == 101) ec = http::error::bad_status;
}

void answerParser::on_field_impl(http::field name, stringView, stringView value, error_code&) {
  // Fields in the trailer of a chunked body are no part of the header: a cookie or a redirect
  // may not come from there.
  if (is_header_done()) return;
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
    // The parser is shown no more than the header limit, less what the header took already: by
    // itself it takes a header well past its limit when the header comes in pieces, and keeps a
    // chunk's size line or the trailer whole until they end, however long.
    const bool inHeader = !parser_->is_header_done();
    const std::size_t room = inHeader ? std::size_t{headerLimit_} - headerTaken_ : headerLimit_;
    const std::size_t shown = std::min(bytes.size() - taken, room);
    if (shown == 0) {
      ec = room == 0 ? http::error::header_limit : http::error::need_more;
      break;
    }
    const std::size_t used = parser_->put(
        boost::asio::const_buffer(static_cast<const char*>(bytes.data()) + taken, shown), ec);
    taken += used;
    if (inHeader && !parser_->is_header_done()) headerTaken_ += used;
    if (ec == http::error::need_more) {
      if (shown < room) break;  // it saw all that came: more must come
      // It saw all it may and could not go on: what it waits for would never fit.
      if (used == 0) {
        ec = http::error::header_limit;
        break;
      }
      continue;  // cut short by its room: it is shown the rest
    }
    if (ec) break;
    if (parser_->is_done()) {
      if (parser_->facts.status >= 200) break;
      parser_.emplace(headerLimit_);  // the final answer follows
      headerTaken_ = 0;
      continue;
    }
    if (used == 0 || taken == bytes.size()) break;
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
