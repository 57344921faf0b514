// The local proxy reads a client's request head into its own storage as
// Beast's parser reads it. Whatever the bytes and however they arrive, the
// head it keeps is the one Beast's own request parser gives: the same
// verdict, request line, fields (those of one name in the order they came;
// Beast's message moves a repeated name's fields together), framing,
// keep-alive and Expect.
// The first byte chooses how the rest arrives: in pieces of that many bytes
// (0: at once), the bytes the parser took dropped after each as a
// connection's buffer drops them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "app/local_proxy/request_head.h"

namespace bhttp = boost::beast::http;
using kovra_app::local_proxy::HeadParser;

namespace {

// Feeds `text` to the parser's head in pieces of `step` bytes (all at once
// for 0): false when the parser refuses it or it ends before the head does.
template <class Parser>
bool read_head(Parser& parser, std::string_view text, std::size_t step) {
  parser.header_limit(4096);
  parser.body_limit(std::uint64_t{1} << 20);
  std::string pending;
  std::size_t given = 0;
  while (!parser.is_header_done()) {
    if (given == text.size()) return false;
    const std::size_t n = step == 0 ? text.size() - given : std::min(step, text.size() - given);
    pending.append(text.substr(given, n));
    given += n;
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return false;
      if (parser.is_header_done() || used == 0) break;
    }
  }
  return true;
}

// The fields ordered by name, without regard to case, those of one name in
// the order they came.
std::vector<std::pair<std::string, std::string>> by_name(std::vector<std::pair<std::string, std::string>> fields) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A head an earlier request left, as on a kept connection.
  kovra_app::local_proxy::RequestHead kept_head;
  kept_head.method = "GET";
  kept_head.target = "/an/earlier/request/target";
  kept_head.headers.add("x-earlier", "field");
  HeadParser ours(kept_head);
  bhttp::request_parser<bhttp::string_body> beast;
  const bool kept = read_head(ours, text, step);
  if (kept != read_head(beast, text, step)) std::abort();
  if (!kept) return 0;
  const auto& head = ours.head();
  const auto& message = beast.get();
  if (head.method != std::string_view(message.method_string().data(), message.method_string().size())) std::abort();
  if (head.target != std::string_view(message.target().data(), message.target().size())) std::abort();
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : message) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (by_name(head.headers.entries()) != by_name(fields)) std::abort();
  if (ours.version() != static_cast<int>(message.version())) std::abort();
  if (ours.keep_alive() != message.keep_alive()) std::abort();
  if (ours.expects_continue() != boost::beast::iequals(message[bhttp::field::expect], "100-continue")) std::abort();
  if (ours.content_length() != beast.content_length() || ours.chunked() != beast.chunked()) std::abort();
  return 0;
}
