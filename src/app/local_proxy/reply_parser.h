// The upstream client's reader of a reply: Beast checks the syntax and the
// framing (the status line, each field, the length or chunks, whether the
// connection stays open), while the head goes straight into the fields
// handed on and the body into the piece given for each read, so that
// nothing is stored twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "core/net/http.h"

namespace kovra_app::local_proxy {

class ReplyParser : public boost::beast::http::basic_parser<false> {
 public:
  // Bytes of a reply's head accepted.
  static constexpr std::uint32_t kHeadBytes = 64u << 10;

  // A reply to a HEAD request has no body, whatever its head says.
  explicit ReplyParser(bool head_request = false) {
    header_limit(kHeadBytes);
    body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) skip(true);
    fields.reserve(16);
  }

  int status = 0;
  // As they came, names as sent.
  std::vector<kovra_core::http::Headers::Entry> fields;
  // Where the next body bytes go, and the room left there: a read hands on
  // what it put there and gives the next piece.
  char* body_at = nullptr;
  std::size_t body_room = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return put_body(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return put_body(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // As much as the piece takes; the parser offers the rest again once the
  // piece has been handed on.
  std::size_t put_body(string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), body_room);
    if (n != 0) {
      std::memcpy(body_at, body.data(), n);
      body_at += n;
      body_room -= n;
    }
    if (n == body.size()) {
      ec = {};
    } else {
      ec = boost::beast::http::error::need_buffer;
    }
    return n;
  }
};

}  // namespace kovra_app::local_proxy
