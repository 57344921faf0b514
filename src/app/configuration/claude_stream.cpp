/*
 * Sends one tiny streamed request to a relay and decides from the reply whether the line, key and
 * model work. verify_claude_messages hands the body chunks to an SSE parser and each parsed event
 * to ClaudeMessageStream. That class is a state machine: message_start, then content blocks that
 * are opened, extended and stopped, then message_delta with the stop reason, then message_stop.
 * The last event assembles the collected parts into one message and passes it to
 * validate_claude_message. The first refusal ends the reading, and a body that ends before
 * message_stop is refused too.
 */
#include "app/configuration/claude_stream.h"

#include <limits>
#include <vector>

#include "core/net/http.h"
#include "core/text.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace streaming = kovra_api::streaming;
namespace http = kovra_core::http;

namespace {

// Used for a wrong event shape or order and for a stream that ends early; message_refused below is
// for a message that fails the final check.
KovraError stream_refused() {
  return KovraError(ErrorCode::ApiError,
                    "Claude Messages 未返回完整有效的流式文字回复，尚不能确认模型可用。");
}

KovraError message_refused() {
  return KovraError(ErrorCode::ApiError,
                    "Claude Messages 未返回完整有效的文字回复，尚不能确认模型可用。");
}

// Compares with fixed characters, so the answer does not depend on the locale and bytes above
// 0x7f, which may be negative chars, are simply not spaces.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  s = kovra_core::text::trim_start(s);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Gives false for a missing key and for a value that is not a string, so callers need no type
// check of their own.
bool non_blank_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         !kovra_core::text::is_blank(it->get_ref<const std::string&>());
}

bool is_string_member(const Json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Lets a relay send "error": null or "stop_reason": null and have it count as not set.
bool absent_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Other reasons are refused, "max_tokens" among them, so a reply cut off by the request's 32-token
// cap does not pass as complete.
bool valid_stop_reason(const Json& value) {
  return value.is_string() && (value == "end_turn" || value == "stop_sequence");
}

// Accepts whole numbers from 0 up, whether the JSON library holds them as unsigned or signed. A
// missing index, -1, 1.0 or "0" gives none.
std::optional<std::uint64_t> block_index(const Json& payload) {
  auto it = payload.find("index");
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

namespace claude_stream {

Result<void> ClaudeMessageStream::feed(const streaming::SseEvent& event) {
  // This marker is not JSON, so it must be handled before the parse. It is accepted only after
  // message_stop has completed the message.
  if (trim(event.data) == "[DONE]") {
    if (complete_) return kovra_core::ok();
    return stream_refused();
  }
  Json payload;
  // The parser throws on malformed or empty text; catching it here turns that into an ordinary
  // refusal.
  try {
    payload = Json::parse(event.data);
  } catch (const std::exception&) {
    return stream_refused();
  }
  if (!payload.is_object()) return stream_refused();
  auto type_it = payload.find("type");
  if (type_it == payload.end() || !type_it->is_string()) return stream_refused();
  const std::string type = type_it->get<std::string>();
  // The SSE event name is optional, but when present it must agree with the payload: "ping" on a
  // message_stop payload is refused.
  if (event.event && *event.event != type) return stream_refused();
  // Order matters from here on. An error is refused even after completion, a ping is accepted at
  // any time, and any other event after completion is refused.
  if (type == "error" || !absent_or_null(payload, "error")) return stream_refused();
  if (type == "ping") return kovra_core::ok();
  if (complete_) return stream_refused();

  // True when there are no blocks at all. A reply without blocks therefore gets as far as
  // message_stop, where the final check refuses it for lack of text.
  const auto all_stopped = [this] {
    for (const auto& [index, block] : blocks_) {
      if (!block.second) return false;
    }
    return true;
  };
  // Blocks may change only between message_start and the stop reason. The value is taken before
  // this event is applied.
  const bool open = message_.has_value() && !stop_reason_.has_value();

  if (type == "message_start") {
    if (message_) return stream_refused();
    auto m = payload.find("message");
    if (m == payload.end() || !m->is_object()) return stream_refused();
    const Json& message = *m;
    // Content must be an empty array and the stop reason unset, because message_stop later
    // overwrites both with what the events delivered.
    auto content = message.find("content");
    if (!is_string_member(message, "type", "message") ||
        !is_string_member(message, "role", "assistant") || !non_blank_string(message, "id") ||
        !absent_or_null(message, "error") || content == message.end() || !content->is_array() ||
        !content->empty() || !absent_or_null(message, "stop_reason")) {
      return stream_refused();
    }
    message_ = message;
    return kovra_core::ok();
  }
  if (type == "content_block_start") {
    if (!open) return stream_refused();
    const std::optional<std::uint64_t> index = block_index(payload);
    // An index cannot be used twice, even after its block has stopped. Gaps are allowed: 0
    // followed by 2 is accepted.
    if (!index || blocks_.contains(*index)) return stream_refused();
    auto b = payload.find("content_block");
    if (b == payload.end() || !b->is_object()) return stream_refused();
    auto block_type = b->find("type");
    if (block_type == b->end() || !block_type->is_string()) return stream_refused();
    // Deltas are appended to this string, so a text block must bring one, which may be empty.
    // Blocks of other types are stored as they come.
    if (*block_type == "text") {
      auto text = b->find("text");
      if (text == b->end() || !text->is_string()) return stream_refused();
    }
    // The flag beside the block says whether it has been stopped.
    blocks_.emplace(*index, std::make_pair(*b, false));
    return kovra_core::ok();
  }
  if (type == "content_block_delta") {
    if (!open) return stream_refused();
    const std::optional<std::uint64_t> index = block_index(payload);
    if (!index) return stream_refused();
    auto found = blocks_.find(*index);
    if (found == blocks_.end() || found->second.second) return stream_refused();
    auto d = payload.find("delta");
    if (d == payload.end() || !d->is_object()) return stream_refused();
    auto delta_type = d->find("type");
    if (delta_type == d->end() || !delta_type->is_string()) return stream_refused();
    // Other delta types are skipped once their block is known to be open, so a block that is not
    // text stays as it was at its start.
    if (*delta_type != "text_delta") return kovra_core::ok();
    Json& block = found->second.first;
    auto delta_text = d->find("text");
    auto block_text = block.find("text");
    if (!is_string_member(block, "type", "text") || delta_text == d->end() ||
        !delta_text->is_string() || block_text == block.end() || !block_text->is_string()) {
      return stream_refused();
    }
    // Appends in place to the stored block: a start text of "" with deltas "O" and "K" becomes
    // "OK".
    block_text->get_ref<std::string&>() += delta_text->get_ref<const std::string&>();
    return kovra_core::ok();
  }
  if (type == "content_block_stop") {
    if (!open) return stream_refused();
    const std::optional<std::uint64_t> index = block_index(payload);
    if (!index) return stream_refused();
    auto found = blocks_.find(*index);
    if (found == blocks_.end() || found->second.second) return stream_refused();
    found->second.second = true;
    return kovra_core::ok();
  }
  if (type == "message_delta") {
    // Setting the stop reason below makes `open` false for later events, so a second message_delta
    // is refused, as is any further block event.
    if (!open || !all_stopped()) return stream_refused();
    auto d = payload.find("delta");
    if (d == payload.end() || !d->is_object()) return stream_refused();
    auto reason = d->find("stop_reason");
    if (reason == d->end() || !valid_stop_reason(*reason)) return stream_refused();
    stop_reason_ = reason->get<std::string>();
    return kovra_core::ok();
  }
  if (type == "message_stop") {
    if (!message_ || !all_stopped() || !stop_reason_) return stream_refused();
    Json message = *message_;
    message["stop_reason"] = *stop_reason_;
    Json content = Json::array();
    // The map iterates by ascending index, so blocks that started in the order 1, 0 are still
    // assembled as 0, 1.
    for (const auto& [index, block] : blocks_) content.push_back(block.first);
    message["content"] = std::move(content);
    // complete_ is set only after this check passes, so complete() also means that the assembled
    // message is valid. A failure here carries the message_refused text.
    if (Result<void> valid = validate_claude_message(message); !valid.ok()) return valid;
    complete_ = true;
    return kovra_core::ok();
  }
  // Unknown event types are ignored, provided they passed the checks at the top and arrived before
  // completion.
  return kovra_core::ok();
}

Result<void> ClaudeMessageStream::finish() const {
  if (complete_) return kovra_core::ok();
  return stream_refused();
}

}  // namespace claude_stream

Result<void> validate_claude_message(const Json& message) {
  if (!message.is_object() || !absent_or_null(message, "error") ||
      !is_string_member(message, "type", "message") ||
      !is_string_member(message, "role", "assistant") || !non_blank_string(message, "id")) {
    return message_refused();
  }
  auto reason = message.find("stop_reason");
  if (reason == message.end() || !valid_stop_reason(*reason)) return message_refused();
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return message_refused();
  // One text block that is not blank is enough, and other blocks are passed over. A thinking block
  // followed by the text "OK" passes; an empty list or a lone text of spaces does not.
  for (const Json& block : *content) {
    if (block.is_object() && is_string_member(block, "type", "text") &&
        non_blank_string(block, "text")) {
      return kovra_core::ok();
    }
  }
  return message_refused();
}

namespace {

// The media type before ";", when the header is printable ASCII or tabs.
bool is_event_stream(const std::optional<std::string_view>& content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    // char may be signed; without the cast a byte such as 0xE9 could compare as a negative number.
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view media(*content_type);
  // Without a ";" find gives npos and the whole value is kept. "Text/Event-Stream; charset=utf-8"
  // is cut here, trimmed, and then matched without regard to ASCII case.
  media = media.substr(0, media.find(';'));
  media = trim(media);
  constexpr std::string_view kWanted = "text/event-stream";
  if (media.size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWanted[i]) return false;
  }
  return true;
}

// Separates key, quota and rate problems. Every other status passed in, such as 404 or 500,
// becomes ApiError.
ErrorCode code_for_status(int status) {
  switch (status) {
    case 401:
    case 403:
      return ErrorCode::ApiKeyInvalid;
    case 402:
      return ErrorCode::QuotaInsufficient;
    case 429:
      return ErrorCode::RateLimited;
    default:
      return ErrorCode::ApiError;
  }
}

}  // namespace

Result<void> verify_claude_messages(const kovra_api::client::ApiClient& api,
                                    std::string_view base_url, std::string_view key,
                                    std::string_view model,
                                    const kovra_core::runtime::CancelToken* cancel) {
  // Without this, a base ending in "/" would give a double slash before "v1".
  const std::string_view base = kovra_core::text::trim_trailing_slashes(base_url);

  Json body = Json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = 32;
  body["stream"] = true;
  Json turn = Json::object();
  turn["role"] = "user";
  turn["content"] = "Reply OK";
  body["messages"] = Json::array({std::move(turn)});
  Result<std::string> text = kovra_core::json::to_compact(body);
  if (!text.ok()) return std::move(text).error();

  http::Request request = http::Request::post(std::string(base) + "/v1/messages", *text);
  request.header("Authorization", "Bearer " + std::string(key));
  request.header("anthropic-version", "2023-06-01");
  request.header("Accept", "text/event-stream");
  // The stream's own limit is counted by the parser as the bytes arrive.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();

  // Stays 0 until a response head arrives, which later separates a failed connection from a failed
  // read.
  int status = 0;
  bool event_stream = false;
  streaming::SseParser parser(streaming::kVerificationStreamLimit);
  claude_stream::ClaudeMessageStream stream;
  // The callbacks can only return false to stop the transfer, so the reason for stopping is kept
  // here.
  std::optional<KovraError> failure;

  auto on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) {
      failure = KovraError(code_for_status(status),
                           "Claude Messages 验证失败（HTTP " + std::to_string(status) + "）");
      return false;
    }
    // A missing content-type header counts as not an event stream, so a plain JSON reply without
    // one is refused before its body is read.
    event_stream = is_event_stream(head.headers.get("content-type"));
    if (!event_stream) {
      failure = KovraError(
          ErrorCode::ApiError,
          "网关未返回 Claude 流式响应（text/event-stream），请检查线路或上游协议。");
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    Result<std::vector<streaming::SseEvent>> events = parser.feed(chunk);
    if (!events.ok()) {
      failure = std::move(events).error();
      return false;
    }
    // One chunk may hold several events, and all of them are fed even once the message is
    // complete. A trailing [DONE] in the same chunk is fine, but a second message_start would be
    // refused.
    for (const streaming::SseEvent& e : *events) {
      if (Result<void> step = stream.feed(e); !step.ok()) {
        failure = std::move(step).error();
        return false;
      }
    }
    // A relay may hold the connection open after the last event.
    return !stream.complete();
  };

  Result<http::StreamResult> streamed = api.http().stream(request, on_head, on_chunk, cancel);
  // Checked before the transfer's own result, so that a stop requested by a callback is reported
  // with its specific reason and not as a network error.
  if (failure) return *failure;
  if (!streamed.ok()) {
    if (status == 0) {
      return KovraError(ErrorCode::NetworkUnreachable, "Claude Messages 验证请求无法连接");
    }
    return KovraError(ErrorCode::NetworkUnreachable, "Claude Messages 验证响应读取失败");
  }
  if (stream.complete()) return stream.finish();
  // The body ended before completion. The parser may still hold events, and a message_stop among
  // them can complete the message; if none does, finish() refuses.
  Result<std::vector<streaming::SseEvent>> rest = parser.finish();
  if (!rest.ok()) return std::move(rest).error();
  for (const streaming::SseEvent& e : *rest) {
    if (Result<void> step = stream.feed(e); !step.ok()) return step;
  }
  return stream.finish();
}

}  // namespace kovra_app::configuration
