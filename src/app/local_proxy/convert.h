// Wire-protocol conversion between OpenAI Responses, Chat Completions,
// Anthropic Messages and Gemini generateContent.
//
// Every crossing passes through one hub, a Chat Completions document: a
// client request goes to_chat, then from_chat into the provider's protocol;
// the provider's complete reply goes to_chat_response, then
// from_chat_response into the client's protocol; and when the client asked
// for a stream, sse writes the whole event stream of its protocol from that
// reply. Converted requests always go upstream without streaming.
//
// Everything here is synchronous and pure: no I/O, no threads, and no state
// but the counter of id(). Content that has no counterpart on the other side
// is refused with the one error of refusal(), never approximated.
//
// JSON arguments taken by value are consumed: pass std::move(doc) when the
// caller no longer needs it (large image data then moves instead of being
// copied), or a plain lvalue to keep it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kovra_app::local_proxy::convert {

using Json = nlohmann::ordered_json;
using kovra_core::KovraError;
using kovra_core::Result;

// The API formats: the names of the four protocols.
inline constexpr std::string_view kOpenaiResponses = "openai_responses";
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kGeminiNative = "gemini_native";
inline constexpr std::string_view kOpenaiChat = "openai_chat";

// The one refusal: CONFIG_AMBIGUOUS with a fixed message and no params.
inline constexpr std::string_view kRefusalMessage =
    "该请求含暂不支持跨协议转换的内容，请使用相同协议的服务商。";
KovraError refusal();

// Requests.
// The client's request (a JSON object) in `client_format` to the request
// for a provider speaking `upstream_format`; `model` is the route's model.
Result<Json> request(std::string_view client_format, std::string_view upstream_format, Json body,
                     std::string_view model);
// The compact text of request() for a request's JSON text, written as the
// text is read instead of through values: for an Anthropic Messages client
// and a Chat Completions provider. Empty wherever request() would refuse the
// request or parse() would not read the text whole at once, and for every
// other pair of formats: the caller then converts the values of parse(text).
// `checked`: the text is known to read whole as parse()'s fast reader reads
// it (json_ops::ObjectText::read took it), and its long strings are not
// checked again. `storage`: a string whose room the text is written into
// (its bytes are not kept).
std::optional<std::string> request_text(std::string_view client_format, std::string_view upstream_format,
                                        std::string_view text, std::string_view model, bool checked = false,
                                        std::string storage = {});
// A client request to the hub request.
Result<Json> to_chat(std::string_view format, Json body);
// The hub request to the upstream request (never streamed).
Result<Json> from_chat(std::string_view format, Json hub, std::string_view model);

// Replies.
// The provider's complete reply to the client's reply.
Result<Json> response(std::string_view client_format, std::string_view upstream_format, Json body,
                      std::string_view model);
// The compact text of response() for a provider's complete reply text,
// written as the text is read instead of through values: for a Chat
// Completions provider and an Anthropic Messages client. When the reply has
// usage, `one_hour` is asked, once the reply is known to convert, for the
// one-hour cache writes its usage then carries as "cache_creation". Empty
// wherever response() would refuse the reply or parse() would not read the
// text whole at once, and for every other pair of formats: the caller then
// converts the values of parse(text).
std::optional<std::string> response_text(std::string_view client_format, std::string_view upstream_format,
                                         std::string_view text, std::string_view model,
                                         const std::function<std::optional<std::uint32_t>()>& one_hour);
Result<Json> to_chat_response(std::string_view upstream_format, Json body);
Result<Json> from_chat_response(std::string_view client_format, Json hub, std::string_view model);

// Streams.
// The whole event stream of the client's protocol for a reply built by
// response() for the same format.
Result<std::string> sse(std::string_view client_format, const Json& reply);
// Appends one frame: "event: <name>\n" when named, then "data: <compact
// JSON>\n\n".
Result<void> event(std::string& out, std::optional<std::string_view> name, const Json& value);

// Shared pieces.
// The string member `key` of `value`, borrowed; refused when absent or not a
// string.
Result<const std::string*> str_at(const Json& value, std::string_view key);
// A string, or the texts of an array of text parts joined without separator.
Result<std::string> text(const Json& value);
// A client message's content as hub content (null, a string, or parts).
Result<Json> parts(Json value);
// A hub image part with a base64 data URL of an accepted image type to
// {"type": "base64", "media_type", "data"}.
Result<Json> image_source(Json part);
// A client's "tools" to hub tools, for the Anthropic, Chat Completions and
// Responses formats.
Result<Json> tools_to_chat(std::string_view format, Json tools);
// prefix "_" UTC microseconds "_" a process-wide counter.
std::string id(std::string_view prefix);

}  // namespace kovra_app::local_proxy::convert
