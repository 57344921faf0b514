// A client's request head read straight into the proxy's own RequestHead:
// Beast's parser reads and checks the framing (the head limit, the lengths,
// the chunked coding), and each part of the head is stored once, where the
// request chain reads it, rather than in a message of Beast's and then
// copied. A chunked body, its framing taken off, is kept in body().
//
// The head's fields are taken as the parser reads them: it may hand over
// those it has read before the head is whole, and the reader drops their
// bytes. The RequestHead is the connection's, for one request after the
// other: the storage of its request line and field list is kept.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "app/local_proxy/proxy.h"

namespace kovra_app::local_proxy {

class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;

  // Clears `head` for the request this reads. The fields of the one
  // before keep their storage for this one's, and the list its own (that
  // of the one before it), so that a connection's heads allocate nothing
  // once their fields fit.
  explicit HeadParser(RequestHead& head) : head_(head) {
    auto last = head_.headers.take_entries();
    auto storage = std::move(head_.kept);
    storage.clear();
    head_.headers = Headers(std::move(storage));
    head_.kept = std::move(last);
  }

  // The request line and fields, once the head is whole.
  const RequestHead& head() const { return head_; }
  // Whether the connection may carry another request after this one, as
  // the first Connection field and the version say.
  bool keep_alive() const {
    if (version_ < 11) return keep_alive_;
    return !close_;
  }
  // Whether the client waits for leave to send its body (the first Expect
  // field is "100-continue").
  bool expects_continue() const { return expects_continue_; }
  int version() const { return version_; }
  std::string& body() { return body_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field f, string_view name, string_view value, error_code&) override {
    if (f == field::connection && !connection_seen_) {
      connection_seen_ = true;
      boost::beast::http::token_list tokens{value};
      close_ = tokens.exists("close");
      keep_alive_ = tokens.exists("keep-alive");
    } else if (f == field::expect && !expect_seen_) {
      expect_seen_ = true;
      expects_continue_ = boost::beast::iequals(value, "100-continue");
    }
    if (reused_ < head_.kept.size()) {
      auto& [kept_name, kept_value] = head_.kept[reused_++];
      kept_name.assign(name.data(), name.size());
      kept_value.assign(value.data(), value.size());
      head_.headers.add(std::move(kept_name), std::move(kept_value));
    } else {
      head_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  std::size_t reused_ = 0;  // of head_.kept
  std::string body_;
  int version_ = 11;
  bool connection_seen_ = false;
  bool close_ = false;
  bool keep_alive_ = false;
  bool expect_seen_ = false;
  bool expects_continue_ = false;
};

}  // namespace kovra_app::local_proxy
