// Protocol conversion of the local proxy takes any client request and any
// upstream reply. The first byte picks the client and upstream formats and
// the direction; the rest is the body, read as the proxy reads it.
//
// Requests: what converts converts again without change once normalised (a
// request in the upstream's own protocol, run through the hub twice, gives
// the same document). Replies: what converts also streams, and the stream
// reads back as whole frames of JSON. Failures carry only fixed messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "core/formats/json.h"
#include "core/net/sse.h"

namespace {

namespace convert = kovra_app::local_proxy::convert;
using convert::Json;
using kovra_app::local_proxy::json_ops::same;

constexpr std::string_view kFormats[] = {convert::kAnthropic, convert::kOpenaiResponses,
                                         convert::kGeminiNative, convert::kOpenaiChat};

void check_error(const kovra_core::KovraError& e) {
  if (e.message() != convert::kRefusalMessage && e.message() != "JSON 文本无法写出。") std::abort();
}

// A document survives its own text.
void check_text(const Json& doc) {
  auto text = kovra_app::local_proxy::json_ops::compact(doc);
  if (!text.ok()) return check_error(text.error());
  if (*text != doc.dump()) std::abort();  // the library's own compact text
  auto back = kovra_core::json::parse(*text);
  if (!back.ok() || !same(back->value(), doc)) std::abort();
}

void requests(std::string_view client, std::string_view upstream, const Json& body) {
  auto first = convert::request(client, upstream, body, "m");
  if (!first.ok()) return check_error(first.error());
  check_text(*first);
  // Through the hub in the upstream's own protocol: the first pass may drop
  // what that protocol's reader does not carry; after it, nothing changes.
  auto second = convert::request(upstream, upstream, *first, "m");
  if (!second.ok()) return check_error(second.error());
  auto third = convert::request(upstream, upstream, *second, "m");
  if (!third.ok() || !same(*third, *second)) std::abort();
}

void replies(std::string_view client, std::string_view upstream, const Json& body) {
  auto reply = convert::response(client, upstream, body, "m");
  if (!reply.ok()) return check_error(reply.error());
  check_text(*reply);
  auto stream = convert::sse(client, *reply);
  if (!stream.ok()) std::abort();  // a converted reply always streams
  kovra_core::sse::Parser parser(std::uint64_t{1} << 32, {});
  auto events = parser.feed(*stream);
  auto rest = parser.finish();
  if (!events.ok() || !rest.ok() || events->empty()) std::abort();
  for (const auto& e : *events) {
    if (e.data != "[DONE]" && !Json::accept(e.data)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  auto doc = kovra_core::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!doc.ok()) return 0;
  const std::string_view client = kFormats[pick & 3];
  const std::string_view upstream = kFormats[(pick >> 2) & 3];
  if (pick & 16) {
    replies(client, upstream, doc->value());
  } else {
    requests(client, upstream, doc->value());
  }
  return 0;
}
