// The local proxy writes an Anthropic Messages request's text straight into
// a Chat Completions request's text where it can. Whatever it writes must be
// the very bytes that converting the parsed values gives, and valid JSON;
// what it leaves, the values convert (any input may be left).
// Where the body reader has checked the text whole, the writing that trusts
// that check gives the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "core/formats/json.h"

namespace convert = kovra_app::local_proxy::convert;
namespace json_ops = kovra_app::local_proxy::json_ops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
