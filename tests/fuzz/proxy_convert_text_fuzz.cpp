// The local proxy writes an Anthropic Messages request's text straight into
// a Chat Completions request's text where it can. Whatever it writes must be
// the very bytes that converting the parsed values gives, and valid JSON;
// what it leaves, the values convert (any input may be left).
// Where the body reader has checked the text whole, the writing that trusts
// that check gives the same. The same holds for a Chat Completions reply's
// text written straight into an Anthropic Messages reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/proxy.h"
#include "core/formats/json.h"

namespace convert = kovra_app::local_proxy::convert;
namespace json_ops = kovra_app::local_proxy::json_ops;

namespace {

// The generated message id, which differs between two conversions.
std::string without_id(std::string text) {
  const auto at = text.find(R"("id":"msg_)");
  if (at == std::string::npos) return text;
  const auto end = text.find('"', at + 6);
  return text.replace(at, end + 1 - at, R"("id":"msg")");
}

void reply(std::string_view text) {
  std::optional<kovra_app::local_proxy::TokenUsage> usage;
  const auto fast = convert::response_text(convert::kAnthropic, convert::kOpenaiChat, text, "m",
                                           [&]() -> std::optional<std::uint32_t> {
                                             usage = kovra_app::local_proxy::reply_text_usage(
                                                 text, convert::kOpenaiChat);
                                             if (!usage) return std::nullopt;
                                             return usage->cache_write_1h_tokens;
                                           });
  if (!fast) return;
  convert::Json body = json_ops::parse(text);
  if (body.is_discarded()) std::abort();  // written from a text the values do not take
  const auto read = kovra_app::local_proxy::reply_usage(body, convert::kOpenaiChat);
  if (read != usage) std::abort();  // the usage read from the text is not the values'
  auto converted = convert::response(convert::kAnthropic, convert::kOpenaiChat, std::move(body), "m");
  if (!converted.ok()) std::abort();  // written where the values are refused
  if (read && converted->contains("usage") && (*converted)["usage"].is_object()) {
    (*converted)["usage"]["cache_creation"] = convert::Json{{"ephemeral_1h_input_tokens", read->cache_write_1h_tokens}};
  }
  auto written = json_ops::compact(*converted);
  if (!written.ok() || without_id(*written) != without_id(*fast)) std::abort();
  if (!kovra_core::json::parse(*fast).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  reply(text);
  const auto fast = convert::request_text(convert::kAnthropic, convert::kOpenaiChat, text, "m");
  // A text the body reader takes whole is written the same when its strings
  // are not checked again.
  if (json_ops::ObjectText::read(text) &&
      convert::request_text(convert::kAnthropic, convert::kOpenaiChat, text, "m", true) != fast) {
    std::abort();
  }
  if (!fast) return 0;
  convert::Json body = json_ops::parse(text);
  if (!body.is_object()) std::abort();  // written from a text the values do not take
  auto converted = convert::request(convert::kAnthropic, convert::kOpenaiChat, std::move(body), "m");
  if (!converted.ok()) std::abort();  // written where the values are refused
  auto written = json_ops::compact(*converted);
  if (!written.ok() || *written != *fast) std::abort();
  if (!kovra_core::json::parse(*fast).ok()) std::abort();
  return 0;
}
