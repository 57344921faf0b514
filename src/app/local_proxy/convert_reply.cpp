// Replies: the provider's complete reply into the hub reply
// (to_chat_response), the hub reply into the client's reply
// (from_chat_response), and both in one step (response).
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_detail.h"
#include "app/local_proxy/usage_parser.h"
#include "core/formats/json.h"

namespace kovra_app::local_proxy::convert {

using namespace detail;
using usage_parser::TokenUsage;

namespace {

// Converts a provider's complete reply into a hub value shaped like a Chat Completions reply, and
// that hub value into the client's format, so a format needs only a way into and out of the hub.
// to_chat_response picks a walker by upstream format; the walker moves text, tool calls, finish
// reason and usage into a Walk, from which the hub is built. from_chat_response reads the hub's
// first choice, turns text and calls into items of the client's form and wraps them in its
// envelope. Strings are moved out along the way, so a body or hub is spent once converted.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Adds in 64 bits and clamps, because two 32-bit counts can pass the 32-bit limit: 4294967295 + 1
// gives 4294967295, where a 32-bit sum would wrap to 0.
std::uint32_t add32(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return static_cast<std::uint32_t>(sum > kMax32 ? kMax32 : sum);
}

// What the walk of an upstream reply collects.
struct Walk {
  // Pieces joined in reply order with nothing between them. Where they stood among the tool calls
  // is lost, as the hub keeps text and calls in separate members.
  std::string text;
  Json calls = Json::array();
  // Set only to string literals, so the bare pointer never dangles.
  const char* finish = "stop";
  // Left empty, the hub gets no "usage", and from_chat_response then leaves it out of the client's
  // reply too.
  std::optional<TokenUsage> usage;
};

// Takes over the first piece's buffer instead of copying it. The caller must have checked that
// `piece` is a string, since get_ref does not convert other types.
void append_text(std::string& to, Json& piece) {
  std::string& s = piece.get_ref<std::string&>();
  if (to.empty()) {
    to = std::move(s);
  } else {
    to += s;
  }
}

Result<void> walk_anthropic(Json& body, Walk& w) {
  w.usage = TokenUsage::from_claude_response(body);
  Json* content = member(body, "content");
  if (content == nullptr || !content->is_array()) return refusal();
  for (Json& block : *content) {
    const std::string* type = json_ops::string_member(block, "type");
    if (type == nullptr) return refusal();
    if (*type == "text") {
      Json* t = member(block, "text");
      if (t == nullptr || !t->is_string()) return refusal();
      append_text(w.text, *t);
    } else if (*type == "tool_use") {
      std::string call_id = KOVRA_TRY(take_string(block, "id"));
      std::string name = KOVRA_TRY(take_string(block, "name"));
      // The hub holds arguments as JSON text, so the input value is written out here; without an
      // input the text is "null".
      std::string arguments = KOVRA_TRY(compact_member(block, "input"));
      w.calls.push_back(tool_call(Json(std::move(call_id)), std::move(name), std::move(arguments)));
    } else {
      return refusal();
    }
  }
  // Other stop reasons, or none, leave the "stop" that Walk starts with.
  const std::string* stop = json_ops::string_member(body, "stop_reason");
  if (stop != nullptr && *stop == "tool_use") w.finish = "tool_calls";
  if (stop != nullptr && *stop == "max_tokens") w.finish = "length";
  return kovra_core::ok();
}

Result<void> walk_gemini(Json& body, Walk& w) {
  w.usage = TokenUsage::from_gemini_response(body);
  Json* candidates = member(body, "candidates");
  // The hub built from a Walk has one choice, so a second candidate could not be carried.
  if (candidates == nullptr || !candidates->is_array() || candidates->size() != 1) return refusal();
  Json& candidate = (*candidates)[0];
  Json* content = member(candidate, "content");
  Json* list = content != nullptr ? member(*content, "parts") : nullptr;
  if (list == nullptr || !list->is_array()) return refusal();
  for (Json& part : *list) {
    // Tested before the thought check, so a signed part refuses the reply even when it is a
    // thought that would otherwise be skipped.
    if (has(part, "thoughtSignature")) return refusal();
    if (const Json* thought = member(part, "thought"); thought && *thought == Json(true)) continue;
    if (Json* t = member(part, "text")) {
      if (!t->is_string()) return refusal();
      append_text(w.text, *t);
      continue;
    }
    Json* call = member(part, "functionCall");
    if (call == nullptr) return refusal();
    Json* given = member(*call, "id");
    // An id is kept whatever its type. Without one, a new id gives the client something to quote
    // back with the call's result.
    Json call_id = given != nullptr ? std::move(*given) : Json(id("call"));
    std::string name = KOVRA_TRY(take_string(*call, "name"));
    std::string arguments = KOVRA_TRY(compact_member(*call, "args"));
    w.calls.push_back(tool_call(std::move(call_id), std::move(name), std::move(arguments)));
  }
  // The order decides: a reply with a functionCall and the reason "STOP" finishes as "tool_calls",
  // but with "MAX_TOKENS" as "length". Without calls, a reason other than these two, or none,
  // refuses the reply.
  const std::string* reason = json_ops::string_member(candidate, "finishReason");
  if (reason != nullptr && *reason == "MAX_TOKENS") {
    w.finish = "length";
  } else if (!w.calls.empty()) {
    w.finish = "tool_calls";
  } else if (reason != nullptr && *reason == "STOP") {
    w.finish = "stop";
  } else {
    return refusal();
  }
  return kovra_core::ok();
}

Result<void> walk_responses(Json& body, Walk& w) {
  // Two usage shapes are told apart by member name. One with neither name leaves w.usage empty but
  // does not refuse the reply.
  if (const Json* usage = member(body, "usage")) {
    if (has(*usage, "prompt_tokens")) {
      w.usage = TokenUsage::from_openai_response(body);
    } else if (has(*usage, "input_tokens")) {
      w.usage = TokenUsage::from_codex_response(body);
    }
  }
  Json* output = member(body, "output");
  if (output == nullptr || !output->is_array()) return refusal();
  for (Json& item : *output) {
    const std::string* type = json_ops::string_member(item, "type");
    if (type == nullptr) return refusal();
    if (*type == "message") {
      Json* content = member(item, "content");
      if (content == nullptr || !content->is_array()) return refusal();
      for (Json& part : *content) {
        const std::string* part_type = json_ops::string_member(part, "type");
        if (part_type == nullptr) return refusal();
        // Answers and refusals both become plain reply text but keep their string under different
        // members; `key` picks the member and stays null for any other part type.
        const char* key = nullptr;
        if (*part_type == "output_text") key = "text";
        if (*part_type == "refusal") key = "refusal";
        if (key == nullptr) return refusal();
        Json* t = member(part, key);
        if (t == nullptr || !t->is_string()) return refusal();
        append_text(w.text, *t);
      }
    } else if (*type == "reasoning") {
      // Reasoning has no member in the hub message, so the item is left out and the rest of the
      // reply still converts.
      continue;
    } else if (*type == "function_call") {
      std::string call_id = KOVRA_TRY(take_string(item, "call_id"));
      std::string name = KOVRA_TRY(take_string(item, "name"));
      std::string arguments = KOVRA_TRY(take_string(item, "arguments"));
      w.calls.push_back(tool_call(Json(std::move(call_id)), std::move(name), std::move(arguments)));
    } else {
      return refusal();
    }
  }
  const std::string* status = json_ops::string_member(body, "status");
  // Tested before the calls, so a cut-off reply that holds a call finishes as "length".
  if (status != nullptr && *status == "incomplete") {
    w.finish = "length";
  } else if (!w.calls.empty()) {
    w.finish = "tool_calls";
  }
  return kovra_core::ok();
}

// A usage count of the hub: a non-negative integer at the path, else 0.
std::uint64_t hub_count(const Json& hub, std::string_view a, std::string_view b,
                        std::string_view c = {}) {
  // An empty `c` ends the path after two steps. A hub without usage reads as 0 throughout, so
  // callers need has(hub, "usage") to tell that from a real zero.
  const Json* at = member(hub, a);
  if (at != nullptr) at = member(*at, b);
  if (at != nullptr && !c.empty()) at = member(*at, c);
  std::uint64_t n = 0;
  if (at == nullptr || !json_ops::non_negative_integer(*at, n)) return 0;
  return n;
}

// Stops at 0, where unsigned subtraction would wrap to a huge count: minus(3, 5) is 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// A Chat reply is already in hub form and passes unchanged once it has exactly one choice. The
// other formats go through their walker, and an unknown format is refused.
Result<Json> to_chat_response(std::string_view upstream_format, Json body) {
  if (upstream_format == kOpenaiChat) {
    const Json* choices = member(body, "choices");
    if (choices == nullptr || !choices->is_array() || choices->size() != 1) return refusal();
    return body;
  }
  Walk w;
  const bool anthropic = upstream_format == kAnthropic;
  if (anthropic) {
    KOVRA_TRY(walk_anthropic(body, w));
  } else if (upstream_format == kGeminiNative) {
    KOVRA_TRY(walk_gemini(body, w));
  } else if (upstream_format == kOpenaiResponses) {
    KOVRA_TRY(walk_responses(body, w));
  } else {
    return refusal();
  }

  Json message = object();
  message["role"] = "assistant";
  message["content"] = std::move(w.text);
  // Left out when there are no calls, rather than written as an empty array.
  if (!w.calls.empty()) message["tool_calls"] = std::move(w.calls);
  Json choice = object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = w.finish;

  Json hub = object();
  Json* given_id = member(body, "id");
  hub["id"] = given_id != nullptr ? std::move(*given_id) : Json(id("chatcmpl"));
  hub["object"] = "chat.completion";
  // This name does not reach the client: from_chat_response writes its own `model` argument
  // instead.
  Json* model = member(body, "model");
  hub["model"] = model != nullptr ? std::move(*model) : Json("");
  hub["choices"] = Json::array();
  hub["choices"].push_back(std::move(choice));
  if (w.usage) {
    const TokenUsage& u = *w.usage;
    // Anthropic counts cache reads and writes apart from input_tokens, while the hub's
    // prompt_tokens includes them: 10 input, 90 read and 20 written give 120. The other formats'
    // input count is used as it stands.
    const std::uint32_t prompt =
        anthropic ? add32(add32(u.input_tokens, u.cache_read_tokens), u.cache_write_tokens)
                  : u.input_tokens;
    Json details = object();
    details["cached_tokens"] = u.cache_read_tokens;
    details["cache_write_tokens"] = u.cache_write_tokens;
    Json usage = object();
    usage["prompt_tokens"] = prompt;
    usage["completion_tokens"] = u.output_tokens;
    usage["total_tokens"] = add32(prompt, u.output_tokens);
    usage["prompt_tokens_details"] = std::move(details);
    hub["usage"] = std::move(usage);
  }
  return hub;
}

// Reads text, calls and counts from the hub, turns them into `items`, then builds the envelope
// around those. A Chat client gets the hub itself with only the model name replaced.
Result<Json> from_chat_response(std::string_view client_format, Json hub, std::string_view model) {
  if (client_format == kOpenaiChat) {
    if (!hub.is_object()) return refusal();
    hub["model"] = std::string(model);
    return hub;
  }
  const bool anthropic = client_format == kAnthropic;
  const bool gemini = client_format == kGeminiNative;
  const bool responses = client_format == kOpenaiResponses;
  // Refusing unknown formats here lets the final else of each branch below stand for Responses.
  if (!anthropic && !gemini && !responses) return refusal();

  Json* choices = member(hub, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return refusal();
  Json& first = (*choices)[0];
  Json* message = member(first, "message");
  std::string text;
  // Null content, usual beside tool calls, leaves the text empty instead of refusing the reply.
  if (Json* content = message != nullptr ? member(*message, "content") : nullptr;
      content != nullptr && !content->is_null()) {
    text = KOVRA_TRY(take_text(*content));
  }
  Json* calls = message != nullptr ? member(*message, "tool_calls") : nullptr;
  if (calls != nullptr && !calls->is_array()) return refusal();
  // `p` is the whole prompt and `c` the completion; `r` and `wr` are the parts of the prompt read
  // from and written to the cache.
  const std::uint64_t p = hub_count(hub, "usage", "prompt_tokens");
  const std::uint64_t c = hub_count(hub, "usage", "completion_tokens");
  const std::uint64_t r = hub_count(hub, "usage", "prompt_tokens_details", "cached_tokens");
  const std::uint64_t wr = hub_count(hub, "usage", "prompt_tokens_details", "cache_write_tokens");
  const std::string* finish = json_ops::string_member(first, "finish_reason");
  const bool length = finish != nullptr && *finish == "length";
  const bool tool_calls = finish != nullptr && *finish == "tool_calls";

  Json items = Json::array();
  // Empty text makes no item, so a reply of calls alone does not open with an empty block.
  if (!text.empty()) {
    Json item = object();
    if (anthropic) {
      item["type"] = "text";
      item["text"] = std::move(text);
    } else if (gemini) {
      item["text"] = std::move(text);
    } else {
      Json part = object();
      part["type"] = "output_text";
      part["text"] = std::move(text);
      part["annotations"] = Json::array();
      item["id"] = id("msg");
      item["type"] = "message";
      item["role"] = "assistant";
      item["status"] = "completed";
      item["content"] = Json::array();
      item["content"].push_back(std::move(part));
    }
    items.push_back(std::move(item));
  }
  if (calls != nullptr) {
    for (Json& call : *calls) {
      Json* function = member(call, "function");
      if (function == nullptr) return refusal();
      std::string name = KOVRA_TRY(take_string(*function, "name"));
      std::string arguments = KOVRA_TRY(take_string(*function, "arguments"));
      // Parsed for every client, though Responses sends the text itself, so arguments that are not
      // JSON refuse the reply in each of the three formats.
      Result<kovra_core::json::Doc> parsed = kovra_core::json::parse(arguments);
      if (!parsed.ok()) return refusal();
      Json* call_id_ptr = member(call, "id");
      Json call_id = call_id_ptr != nullptr ? std::move(*call_id_ptr) : Json();
      Json item = object();
      if (anthropic) {
        item["type"] = "tool_use";
        item["id"] = std::move(call_id);
        item["name"] = std::move(name);
        item["input"] = std::move(parsed.value()).take();
      } else if (gemini) {
        Json function_call = object();
        function_call["id"] = std::move(call_id);
        function_call["name"] = std::move(name);
        function_call["args"] = std::move(parsed.value()).take();
        item["functionCall"] = std::move(function_call);
      } else {
        // The item gets an id of its own; call_id carries the hub's id, which the client quotes in
        // its function_call_output.
        item["id"] = id("fc");
        item["type"] = "function_call";
        item["call_id"] = std::move(call_id);
        item["name"] = std::move(name);
        item["arguments"] = std::move(arguments);
        item["status"] = "completed";
      }
      items.push_back(std::move(item));
    }
  }

  const bool with_usage = has(hub, "usage");
  Json out = object();
  if (anthropic) {
    Json usage = object();
    // Undoes the sum made in to_chat_response: 120 prompt, 90 read and 20 written give 10 again.
    usage["input_tokens"] = minus(minus(p, r), wr);
    usage["output_tokens"] = c;
    usage["cache_read_input_tokens"] = r;
    usage["cache_creation_input_tokens"] = wr;
    out["id"] = id("msg");
    out["type"] = "message";
    out["role"] = "assistant";
    out["model"] = std::string(model);
    out["content"] = std::move(items);
    out["stop_reason"] = length ? "max_tokens" : tool_calls ? "tool_use" : "end_turn";
    out["stop_sequence"] = nullptr;
    out["usage"] = std::move(usage);
    // Without usage in the hub, the counts above are only hub_count's zeros, so the member is
    // taken out rather than reported as real.
    if (!with_usage) json_ops::erase_into_gap(out, "usage");
  } else if (gemini) {
    Json content = object();
    content["role"] = "model";
    content["parts"] = std::move(items);
    Json candidate = object();
    candidate["content"] = std::move(content);
    // Calls also end as "STOP"; the client finds them by their functionCall parts, as walk_gemini
    // does.
    candidate["finishReason"] = length ? "MAX_TOKENS" : "STOP";
    candidate["index"] = 0;
    Json metadata = object();
    metadata["promptTokenCount"] = p;
    metadata["candidatesTokenCount"] = c;
    metadata["totalTokenCount"] = p + c;
    metadata["cachedContentTokenCount"] = r;
    out["candidates"] = Json::array();
    out["candidates"].push_back(std::move(candidate));
    out["usageMetadata"] = std::move(metadata);
    out["modelVersion"] = std::string(model);
    if (!with_usage) json_ops::erase_into_gap(out, "usageMetadata");
  } else {
    Json details = object();
    details["cached_tokens"] = r;
    details["cache_write_tokens"] = wr;
    Json usage = object();
    usage["input_tokens"] = p;
    usage["output_tokens"] = c;
    usage["total_tokens"] = p + c;
    usage["input_tokens_details"] = std::move(details);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    out["id"] = id("resp");
    out["object"] = "response";
    out["created_at"] = now;
    out["status"] = length ? "incomplete" : "completed";
    out["model"] = std::string(model);
    out["output"] = std::move(items);
    out["usage"] = std::move(usage);
    out["error"] = nullptr;
    // Set from the same flag as the status, so a reason is given exactly when the reply is
    // "incomplete".
    out["incomplete_details"] =
        length ? Json::object({{"reason", "max_output_tokens"}}) : Json(nullptr);
    if (!with_usage) json_ops::erase_into_gap(out, "usage");
  }
  return out;
}

// Goes through the hub even between equal formats, so a Chat reply for a Chat client still has its
// choices checked and its model replaced.
Result<Json> response(std::string_view client_format, std::string_view upstream_format, Json body,
                      std::string_view model) {
  Json hub = KOVRA_TRY(to_chat_response(upstream_format, std::move(body)));
  return from_chat_response(client_format, std::move(hub), model);
}

}  // namespace kovra_app::local_proxy::convert
