// Upstream replies read as the proxy's upstream client reads them: never a
// crash; a reply read in pieces of any size (its bytes as they come, room
// for its body as it is given) reads as it does whole, and a body of known
// length comes to that length. The first two bytes choose the pieces' sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "app/local_proxy/reply_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using kovra_app::local_proxy::ReplyParser;

struct Read {
  bool ok = false;
  int status = 0;
  std::vector<kovra_core::http::Headers::Entry> fields;
  std::string body;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool keep_alive = false;
  bool operator==(const Read&) const = default;
};

// `text` comes `in` bytes at a time; the body goes into pieces of `room`.
Read read(std::string_view text, std::size_t in, std::size_t room) {
  Read out;
  ReplyParser parser;
  std::string buffer;  // come, not yet taken
  std::size_t given = 0;
  std::vector<char> piece(room);
  // As a read of Beast's: what is buffered, and more as the parser needs it.
  const auto read_some = [&] {
    boost::system::error_code ec;
    bool more = buffer.empty();
    for (;;) {
      if (!more) {
        const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        buffer.erase(0, used);
        if (ec != bhttp::error::need_more) return ec;
      }
      more = false;
      if (given == text.size()) {
        if (parser.got_some()) {
          parser.put_eof(ec);
        } else {
          ec = bhttp::error::end_of_stream;
        }
        return ec;
      }
      const std::size_t n = std::min(in, text.size() - given);
      buffer.append(text.substr(given, n));
      given += n;
    }
  };
  while (!parser.is_done()) {
    parser.body_at = piece.data();
    parser.body_room = piece.size();
    auto ec = read_some();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (parser.body_room > piece.size()) std::abort();
    out.body.append(piece.data(), piece.size() - parser.body_room);
    if (ec) return out;
  }
  out.ok = true;
  out.status = parser.status;
  out.fields = parser.fields;
  if (const auto length = parser.content_length()) out.length = *length;
  out.chunked = parser.chunked();
  out.keep_alive = parser.keep_alive();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // At least two bytes come at a time: Beast's checked builds assert, wrongly,
  // that a trailer after a first and last chunk ("0\r\n") grows by more than
  // one byte before it is whole (its release builds read it right).
  const std::size_t in = 2 + data[0] % 31;
  const std::size_t room = 1 + data[1] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Read whole = read(text, text.size() + 1, 64u << 10);
  const Read pieces = read(text, in, room);
  if (whole.ok && pieces.ok && !(whole == pieces)) std::abort();
  for (const Read* r : {&whole, &pieces}) {
    // Statuses that have no body, whatever their head says.
    const bool bodiless = r->status / 100 == 1 || r->status == 204 || r->status == 304;
    if (r->ok && r->length && !r->chunked && !bodiless && r->body.size() != *r->length)
      std::abort();
    if (r->ok && (r->status < 0 || r->status > 999)) std::abort();
  }
  return 0;
}
