// Requests: a client request into the hub (to_chat), the hub into the
// provider's request (from_chat), and both in one step (request).
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_detail.h"
#include "core/formats/json.h"

namespace kovra_app::local_proxy::convert {

using namespace detail;

namespace {

// Rewrites a client's request as a hub value shaped like a Chat Completions request, and the hub
// as the provider's request. In to_chat, one function for each client format reads the
// conversation and assemble adds settings, tools and the tool choice; a Chat request is only
// checked. from_chat passes the hub to hub_to_upstream, which walks the messages once and builds
// the chosen provider's shapes. Values are moved out of the body and the hub as they are read, so
// neither can be used again, not even after a refusal half way. Content of a kind these functions
// do not know refuses the whole request.
Json tool_message(std::string id, std::string content) {
  Json message = object();
  message["role"] = "tool";
  message["tool_call_id"] = std::move(id);
  message["content"] = std::move(content);
  return message;
}

// Takes text already joined into one string, so system messages made here never hold parts.
Json system_message(std::string content) {
  Json message = object();
  message["role"] = "system";
  message["content"] = std::move(content);
  return message;
}

// {"role", "content": parts or null, ["tool_calls"]}.
Json conversation_message(std::string role, Json content, Json calls) {
  Json message = object();
  message["role"] = std::move(role);
  message["content"] = std::move(content);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

// Moves the elements over one by one; pushing `from` itself would nest the array. `from` keeps its
// length but its values are spent.
void append_all(Json& to, Json& from) {
  for (Json& v : from) to.push_back(std::move(v));
}

// ---- Anthropic Messages client ----------------------------------------------

Result<Json> anthropic_messages(Json& body) {
  // Only an explicit {"type": "disabled"} passes. Any other "thinking" member, even one without a
  // type, refuses the request.
  if (const Json* thinking = member(body, "thinking")) {
    const std::string* type = json_ops::string_member(*thinking, "type");
    if (type == nullptr || *type != "disabled") return refusal();
  }
  Json messages = Json::array();
  // Anthropic keeps the system text outside the messages; the hub wants it as a message, and it
  // goes first.
  if (Json* system = member(body, "system")) {
    messages.push_back(system_message(KOVRA_TRY(take_text(*system))));
  }
  Json* list = member(body, "messages");
  if (list == nullptr || !list->is_array()) return refusal();
  for (Json& message : *list) {
    std::string role = KOVRA_TRY(take_string(message, "role"));
    Json* content = member(message, "content");
    // Plain string content stays a string; only arrays are sorted into the lists below.
    if (content != nullptr && content->is_string()) {
      Json m = object();
      m["role"] = std::move(role);
      m["content"] = std::move(*content);
      messages.push_back(std::move(m));
      continue;
    }
    if (content == nullptr || !content->is_array()) return refusal();
    // One Anthropic message can mix blocks the hub keeps apart. Text, images and calls end up in a
    // single hub message, while each tool result becomes a "tool" message of its own.
    Json content_parts = Json::array();
    Json calls = Json::array();
    Json tool_messages = Json::array();
    for (Json& block : *content) {
      const std::string* type_ptr = json_ops::string_member(block, "type");
      if (type_ptr == nullptr) return refusal();
      const std::string type = *type_ptr;
      if (type == "text" || type == "image") {
        // take_parts works on a whole content value, so the single block is wrapped in an array
        // first.
        Json one = Json::array();
        one.push_back(std::move(block));
        Json converted = KOVRA_TRY(take_parts(one));
        append_all(content_parts, converted);
      } else if (type == "tool_use") {
        std::string call_id = KOVRA_TRY(take_string(block, "id"));
        std::string name = KOVRA_TRY(take_string(block, "name"));
        std::string arguments = KOVRA_TRY(compact_member(block, "input"));
        calls.push_back(tool_call(Json(std::move(call_id)), std::move(name), std::move(arguments)));
      } else if (type == "tool_result") {
        std::string call_id = KOVRA_TRY(take_string(block, "tool_use_id"));
        Json result = take(block, "content");
        std::string result_text = KOVRA_TRY(take_text(result));
        tool_messages.push_back(tool_message(std::move(call_id), std::move(result_text)));
      } else {
        return refusal();
      }
    }
    // Results go first because a "tool" message must follow the assistant message that made the
    // call. A user message of text and a tool_result therefore becomes "tool", then "user".
    append_all(messages, tool_messages);
    // A message of results alone adds nothing more. One with calls but no text or images gets null
    // content, not an empty array.
    if (!content_parts.empty() || !calls.empty()) {
      Json parts_value = content_parts.empty() ? Json() : std::move(content_parts);
      messages.push_back(conversation_message(std::move(role), std::move(parts_value), std::move(calls)));
    }
  }
  return messages;
}

// ---- OpenAI Responses client ------------------------------------------------

Result<Json> responses_messages(Json& body) {
  // A previous response or a conversation lives with the provider and is only named here, so its
  // messages cannot be converted. A null member counts as absent.
  if (const Json* previous = member(body, "previous_response_id"); previous && !previous->is_null()) {
    return refusal();
  }
  if (const Json* conversation = member(body, "conversation"); conversation && !conversation->is_null()) {
    return refusal();
  }
  // Only the boolean true refuses; "background": false is the ordinary case and passes.
  if (const Json* background = member(body, "background"); background && *background == Json(true)) {
    return refusal();
  }
  Json messages = Json::array();
  if (Json* instructions = member(body, "instructions")) {
    messages.push_back(system_message(KOVRA_TRY(take_text(*instructions))));
  }
  Json* input = member(body, "input");
  if (input == nullptr) return refusal();
  // A bare string is short for one user message, so the instructions, if given, and this message
  // are the whole conversation.
  if (input->is_string()) {
    Json m = object();
    m["role"] = "user";
    m["content"] = std::move(*input);
    messages.push_back(std::move(m));
    return messages;
  }
  if (!input->is_array()) return refusal();
  for (Json& item : *input) {
    const std::string* type_ptr = json_ops::string_member(item, "type");
    // An item without a type is read as a message, which allows the short form {"role",
    // "content"}.
    const std::string type = type_ptr != nullptr ? *type_ptr : std::string("message");
    if (type == "message") {
      std::string role = KOVRA_TRY(take_string(item, "role"));
      Json content = take(item, "content");
      Json converted = KOVRA_TRY(take_parts(content));
      Json m = object();
      m["role"] = std::move(role);
      m["content"] = std::move(converted);
      messages.push_back(std::move(m));
    } else if (type == "function_call") {
      std::string call_id = KOVRA_TRY(take_string(item, "call_id"));
      std::string name = KOVRA_TRY(take_string(item, "name"));
      std::string arguments = KOVRA_TRY(take_string(item, "arguments"));
      // Each call becomes an assistant message of its own: two function_call items in a row give
      // two messages with one call each.
      Json calls = Json::array();
      calls.push_back(tool_call(Json(std::move(call_id)), std::move(name), std::move(arguments)));
      messages.push_back(conversation_message("assistant", Json(), std::move(calls)));
    } else if (type == "function_call_output") {
      std::string call_id = KOVRA_TRY(take_string(item, "call_id"));
      Json output = take(item, "output");
      std::string result_text = KOVRA_TRY(take_text(output));
      messages.push_back(tool_message(std::move(call_id), std::move(result_text)));
    } else {
      return refusal();
    }
  }
  return messages;
}

// ---- Gemini generateContent client ------------------------------------------

Result<Json> gemini_messages(Json& body) {
  // The request only names cached content and does not hold it, so there is nothing here to
  // convert.
  if (has(body, "cachedContent")) return refusal();
  Json messages = Json::array();
  if (Json* instruction = member(body, "systemInstruction")) {
    Json* list = member(*instruction, "parts");
    if (list == nullptr || !list->is_array()) return refusal();
    // The parts are joined with nothing between them: "Be " and "brief." give "Be brief."
    std::string joined;
    for (Json& part : *list) {
      const std::string* t = json_ops::string_member(part, "text");
      if (t == nullptr) return refusal();
      joined += *t;
    }
    messages.push_back(system_message(std::move(joined)));
  }
  Json* contents = member(body, "contents");
  if (contents == nullptr || !contents->is_array()) return refusal();
  // Calls waiting for their response, per function name, oldest first.
  std::unordered_map<std::string, std::deque<std::string>> pending;
  // `pending` lives outside this loop because a call and its response usually stand in different
  // contents.
  for (Json& content : *contents) {
    const std::string* role_ptr = json_ops::string_member(content, "role");
    // Only "model" becomes "assistant"; another role, or none, is read as "user".
    const char* role = role_ptr != nullptr && *role_ptr == "model" ? "assistant" : "user";
    Json* list = member(content, "parts");
    if (list == nullptr || !list->is_array()) return refusal();
    Json content_parts = Json::array();
    Json calls = Json::array();
    for (Json& part : *list) {
      if (has(part, "thoughtSignature")) return refusal();
      // Stricter than walk_gemini, which skips thoughts in a reply: here a thought refuses the
      // request.
      if (const Json* thought = member(part, "thought"); thought && *thought == Json(true)) {
        return refusal();
      }
      if (Json* t = member(part, "text")) {
        Json p = object();  // the value is copied whatever its type
        p["type"] = "text";
        p["text"] = std::move(*t);
        content_parts.push_back(std::move(p));
      } else if (Json* inline_data = member(part, "inlineData")) {
        const std::string* mime = json_ops::string_member(*inline_data, "mimeType");
        Json* data = member(*inline_data, "data");
        if (mime == nullptr || data == nullptr || !data->is_string()) return refusal();
        content_parts.push_back(image_part(data_url(*mime, data->get_ref<const std::string&>())));
      } else if (Json* call = member(part, "functionCall")) {
        std::string name = KOVRA_TRY(take_string(*call, "name"));
        const std::string* given = json_ops::string_member(*call, "id");
        // The hub pairs calls with results by id, which a Gemini call may leave out, so one is
        // made when needed.
        std::string call_id = given != nullptr ? *given : id("call");
        // Queued as a copy, before call_id is moved into the call below. With calls "a" and "b" to
        // the same function, the first response without an id gets "a" and the next one "b".
        pending[name].push_back(call_id);
        std::string arguments = KOVRA_TRY(compact_member(*call, "args"));
        calls.push_back(tool_call(Json(std::move(call_id)), std::move(name), std::move(arguments)));
      } else if (Json* reply = member(part, "functionResponse")) {
        std::string name = KOVRA_TRY(take_string(*reply, "name"));
        std::string call_id;
        if (const std::string* given = json_ops::string_member(*reply, "id")) {
          call_id = *given;
        } else {
          auto queue = pending.find(name);
          // A response without an id needs an earlier call of the same name that is still waiting;
          // otherwise there is no call to tie it to.
          if (queue == pending.end() || queue->second.empty()) return refusal();
          call_id = std::move(queue->second.front());
          queue->second.pop_front();
        }
        std::string result = KOVRA_TRY(compact_member(*reply, "response"));
        // Goes straight into `messages`, while text and calls wait for the end of the loop, so
        // results come before the message made from the same content.
        messages.push_back(tool_message(std::move(call_id), std::move(result)));
      } else {
        return refusal();
      }
    }
    if (!content_parts.empty() || !calls.empty()) {
      messages.push_back(conversation_message(role, std::move(content_parts), std::move(calls)));
    }
  }
  return messages;
}

// Gemini function declarations to hub tools.
Result<Json> gemini_tools(Json& tools) {
  if (!tools.is_array()) return refusal();
  Json out = Json::array();
  for (Json& element : tools) {
    if (!element.is_object()) return refusal();
    // An element with any other member, even beside functionDeclarations, describes a tool that is
    // not a plain function and refuses the request.
    for (const auto& entry : element.get_ref<const Json::object_t&>()) {
      if (entry.first != "functionDeclarations") return refusal();
    }
    Json* declarations = member(element, "functionDeclarations");
    if (declarations == nullptr || !declarations->is_array()) return refusal();
    for (Json& d : *declarations) {
      // Gemini groups declarations inside elements and the hub lists them flat: elements with two
      // and one declarations give three tools.
      out.push_back(hub_tool(KOVRA_TRY(declaration(d, "parameters", "parameters"))));
    }
  }
  return out;
}

}  // namespace

namespace detail {

namespace {

// Builds {"type": "function", "function": {"name": N}}, the hub's form for requiring one given
// function.
Json function_choice(std::string name) {
  Json function = object();
  function["name"] = std::move(name);
  Json choice = object();
  choice["type"] = "function";
  choice["function"] = std::move(function);
  return choice;
}

}  // namespace

// Anthropic's choice is an object whose type is mapped to a hub word, "any" becoming "required",
// or to a named function. Responses puts the name beside the type, so {"type": "function", "name":
// "f"} is rebuilt with the name nested under "function".
Result<Json> tool_choice_to_chat(std::string_view format, Json& choice) {
  if (format == kAnthropic) {
    const std::string* type = json_ops::string_member(choice, "type");
    if (type == nullptr) return refusal();
    if (*type == "any") return Json("required");
    if (*type == "auto") return Json("auto");
    if (*type == "none") return Json("none");
    if (*type == "tool") return function_choice(KOVRA_TRY(take_string(choice, "name")));
    return refusal();
  }
  if (format == kOpenaiResponses) {
    const std::string* type = json_ops::string_member(choice, "type");
    if (type != nullptr && *type == "function") {
      return function_choice(KOVRA_TRY(take_string(choice, "name")));
    }
    // Words such as "auto" mean the same in the hub, so they pass unchanged, as do objects of
    // other types.
    return std::move(choice);
  }
  return std::move(choice);  // Gemini clients: copied as sent
}

}  // namespace detail

namespace {

// The assembly shared by the Anthropic, Responses and Gemini clients.
Result<Json> assemble(std::string_view format, Json& body, Json messages) {
  Json hub = object();
  hub["messages"] = std::move(messages);
  // These members have the same name in the hub and are moved as given, without a check of their
  // type.
  for (const char* key : {"temperature", "top_p", "metadata", "stop", "parallel_tool_calls"}) {
    if (Json* v = member(body, key)) hub[key] = std::move(*v);
  }
  // max_output_tokens wins when both limits are present.
  if (Json* v = member(body, "max_output_tokens")) {
    hub["max_tokens"] = std::move(*v);
  } else if (Json* w = member(body, "max_tokens")) {
    hub["max_tokens"] = std::move(*w);
  }
  Json* config = format == kGeminiNative ? member(body, "generationConfig") : nullptr;
  if (format == kGeminiNative) {
    if (config != nullptr) {
      // Written after the top-level members, so generationConfig wins: a temperature of 1 at the
      // top level and 0.2 in the config gives 0.2.
      if (Json* v = member(*config, "temperature")) hub["temperature"] = std::move(*v);
      if (Json* v = member(*config, "topP")) hub["top_p"] = std::move(*v);
      if (Json* v = member(*config, "maxOutputTokens")) hub["max_tokens"] = std::move(*v);
    }
    if (Json* tools = member(body, "tools")) hub["tools"] = KOVRA_TRY(gemini_tools(*tools));
  } else if (Json* tools = member(body, "tools")) {
    hub["tools"] = KOVRA_TRY(tools_to_chat(format, std::move(*tools)));
  }
  if (Json* choice = member(body, "tool_choice")) {
    hub["tool_choice"] = KOVRA_TRY(tool_choice_to_chat(format, *choice));
  }
  // A requested output format is not converted, so the request is refused rather than sent on
  // without it.
  if (has(body, "text") || has(body, "response_format")) return refusal();
  // `config` still points to a whole object here: only the values of its members were moved out
  // above.
  if (config != nullptr && has(*config, "responseSchema")) return refusal();
  return hub;
}

// The body already has the hub's shape, so it is checked rather than rebuilt, and members not
// looked at here stay in it.
Result<Json> chat_to_chat(Json body) {
  if (const Json* n = member(body, "n")) {
    std::uint64_t count = 0;
    // A count of 0 or 2 refuses, in step with to_chat_response, which takes replies with exactly
    // one choice.
    if (json_ops::non_negative_integer(*n, count) && count != 1) return refusal();
  }
  Json* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return refusal();
  if (Json* tools = member(body, "tools")) {
    *tools = KOVRA_TRY(tools_to_chat(kOpenaiChat, std::move(*tools)));
  }
  return body;
}

// ---- Hub to upstream ---------------------------------------------------------

enum class Upstream { Anthropic, Responses, Gemini };

// The string at "function"."name" of a value, or nullptr.
const std::string* function_name(const Json& value) {
  const Json* function = member(value, "function");
  return function != nullptr ? json_ops::string_member(*function, "name") : nullptr;
}

// Hub arguments are JSON text, while Anthropic and Gemini take the value itself.
Result<Json> parse_arguments(const std::string& text) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return refusal();
  return std::move(doc.value()).take();
}

// One content part of a conversation message in the upstream's form.
Result<Json> upstream_part(Upstream to, bool assistant, Json& part) {
  const std::string* type = json_ops::string_member(part, "type");
  if (type == nullptr) return refusal();
  if (*type == "text") {
    // Text parts look the same in the hub and in Anthropic's form, so the part is moved whole with
    // any other members it has. The other two targets get a new part that holds only the text.
    if (to == Upstream::Anthropic) return std::move(part);
    std::string t = KOVRA_TRY(take_string(part, "text"));
    Json out = object();
    if (to == Upstream::Responses) {
      // Responses names text by its direction: what the assistant said is output, the rest is
      // input.
      out["type"] = assistant ? "output_text" : "input_text";
      out["text"] = std::move(t);
    } else {
      out["text"] = std::move(t);
    }
    return out;
  }
  if (*type != "image_url") return refusal();
  if (to == Upstream::Responses) {
    // Responses takes images only as input, so one in an assistant message has no form there.
    if (assistant) return refusal();
    Json* image = member(part, "image_url");
    if (image == nullptr) return refusal();
    Json* url = member(*image, "url");
    if (url == nullptr) return refusal();
    Json out = object();
    out["type"] = "input_image";
    // The hub nests the URL as {"image_url": {"url": U}}, while Responses wants U directly under
    // "image_url".
    out["image_url"] = std::move(*url);
    return out;
  }
  Json source = KOVRA_TRY(image_source(std::move(part)));
  if (to == Upstream::Anthropic) {
    Json out = object();
    out["type"] = "image";
    out["source"] = std::move(source);
    return out;
  }
  Json inline_data = object();
  // Gemini takes the same two values as Anthropic's source under its own names, so media_type
  // becomes mimeType.
  inline_data["mimeType"] = std::move(source["media_type"]);
  inline_data["data"] = std::move(source["data"]);
  Json out = object();
  out["inlineData"] = std::move(inline_data);
  return out;
}

// Unwraps the hub's {"type": "function", "function": F}. Responses wants F itself with the type
// inside it, so {"name": "f"} becomes {"name": "f", "type": "function"}. Anthropic and Gemini get
// a new declaration that differs only in where the schema goes.
Result<Json> upstream_tool(Upstream to, Json& element) {
  Json function = take(element, "function");
  if (to == Upstream::Responses) {
    // take() gives null when "function" is absent; such a tool is sent on with its type alone.
    if (function.is_null()) return Json::object({{"type", "function"}});
    if (!function.is_object()) return refusal();
    function["type"] = "function";
    return function;
  }
  if (to == Upstream::Anthropic) return declaration(function, "parameters", "input_schema");
  return declaration(function, "parameters", "parameters");
}

Result<Json> upstream_tool_choice(Upstream to, Json& choice) {
  // Stays null unless the choice names a function, and so tells that case from a plain word in
  // each branch below.
  const std::string* named = function_name(choice);
  if (to == Upstream::Anthropic) {
    if (choice.is_string()) {
      const std::string& s = choice.get_ref<const std::string&>();
      if (s == "required") return Json::object({{"type", "any"}});
      if (s == "auto") return Json::object({{"type", "auto"}});
      if (s == "none") return Json::object({{"type", "none"}});
    }
    // Also reached by a word not matched above, which has no function name and is therefore
    // refused.
    if (named == nullptr) return refusal();
    Json out = object();
    out["type"] = "tool";
    out["name"] = *named;
    return out;
  }
  if (to == Upstream::Responses) {
    // Responses shares the hub's words, so only a named function has to be rebuilt, with its name
    // moved up beside the type.
    if (named == nullptr) return std::move(choice);
    Json out = object();
    out["type"] = "function";
    out["name"] = *named;
    return out;
  }
  // "ANY" makes the model call some function, which fits both "required" and a named function; for
  // the latter, allowedFunctionNames narrows it to that one. A choice of function "f" gives mode
  // "ANY" with ["f"].
  const char* mode = "ANY";
  if (choice.is_string()) {
    if (choice == "auto") mode = "AUTO";
    if (choice == "none") mode = "NONE";
  }
  Json calling = object();
  calling["mode"] = mode;
  if (named != nullptr) calling["allowedFunctionNames"] = Json::array({*named});
  Json out = object();
  out["functionCallingConfig"] = std::move(calling);
  return out;
}

// Splits the hub's messages into system texts, which get a field of their own, and conversation
// items, then adds the limit, sampling settings, tools and tool choice. The providers share this
// walk and differ in the shapes built at each step.
Result<Json> hub_to_upstream(Upstream to, Json& hub, std::string_view model) {
  Json* messages = member(hub, "messages");
  if (messages == nullptr || !messages->is_array()) return refusal();
  Json items = Json::array();
  // Only a starting size: system messages add no item, while a Responses message with text and two
  // calls adds three.
  items.get_ref<Json::array_t&>().reserve(messages->size());
  std::vector<std::string> system_texts;
  // Function names by call id, filled as assistant messages pass. A hub "tool" message has only
  // the id but Gemini's functionResponse also needs the name, so for Gemini a result must come
  // after its call.
  std::unordered_map<std::string, std::string> call_names;
  for (Json& message : *messages) {
    const std::string* role_ptr = json_ops::string_member(message, "role");
    if (role_ptr == nullptr) return refusal();
    const std::string role = *role_ptr;
    if (role == "system" || role == "developer") {
      Json content = take(message, "content");
      // System texts are collected from anywhere in the conversation, so where they stood between
      // the other messages is not kept.
      system_texts.push_back(KOVRA_TRY(take_text(content)));
      continue;
    }
    if (role == "tool") {
      std::string call_id = KOVRA_TRY(take_string(message, "tool_call_id"));
      Json content = take(message, "content");
      std::string result = KOVRA_TRY(take_text(content));
      Json item = object();
      if (to == Upstream::Anthropic) {
        Json block = object();
        block["type"] = "tool_result";
        block["tool_use_id"] = std::move(call_id);
        block["content"] = std::move(result);
        // Anthropic has no "tool" role; results go back as a user message, here one message for
        // each result.
        item["role"] = "user";
        item["content"] = Json::array();
        item["content"].push_back(std::move(block));
      } else if (to == Upstream::Responses) {
        item["type"] = "function_call_output";
        item["call_id"] = std::move(call_id);
        item["output"] = std::move(result);
      } else {
        auto name = call_names.find(call_id);
        if (name == call_names.end()) return refusal();
        Json response;
        // Result text that parses as JSON is sent as that value, and other text is wrapped:
        // {"t":5} stays an object, while sunny becomes {"result": "sunny"}.
        Result<kovra_core::json::Doc> parsed = kovra_core::json::parse(result);
        if (parsed.ok()) {
          response = std::move(parsed.value()).take();
        } else {
          response = object();
          response["result"] = std::move(result);
        }
        Json function_response = object();
        function_response["id"] = std::move(call_id);
        function_response["name"] = name->second;
        function_response["response"] = std::move(response);
        Json part = object();
        part["functionResponse"] = std::move(function_response);
        item["role"] = "user";
        item["parts"] = Json::array();
        item["parts"].push_back(std::move(part));
      }
      items.push_back(std::move(item));
      continue;
    }
    if (role != "user" && role != "assistant") return refusal();
    const bool assistant = role == "assistant";
    Json converted = Json::array();
    Json content = take(message, "content");
    if (content.is_string()) {
      // A plain string is turned into a text part so that both forms of content go through
      // upstream_part.
      Json part = text_part(std::move(content.get_ref<std::string&>()));
      converted.push_back(KOVRA_TRY(upstream_part(to, assistant, part)));
    } else if (content.is_array()) {
      for (Json& part : content) converted.push_back(KOVRA_TRY(upstream_part(to, assistant, part)));
    } else if (!content.is_null()) {
      return refusal();
    }
    // Responses lists calls as items beside the message, so they are gathered here. For Anthropic
    // and Gemini they join `converted` as blocks inside the message.
    Json call_items = Json::array();
    if (Json* calls = member(message, "tool_calls")) {
      if (!calls->is_array()) return refusal();
      for (Json& call : *calls) {
        std::string call_id = KOVRA_TRY(take_string(call, "id"));
        Json* function = member(call, "function");
        if (function == nullptr) return refusal();
        std::string name = KOVRA_TRY(take_string(*function, "name"));
        std::string arguments = KOVRA_TRY(take_string(*function, "arguments"));
        // Done for Responses too, though it sends the text itself, so arguments that are not JSON
        // refuse the request for all three targets.
        Json parsed = KOVRA_TRY(parse_arguments(arguments));
        // Copies both strings and so has to come before the branches below move them away.
        call_names[call_id] = name;
        if (to == Upstream::Anthropic) {
          Json block = object();
          block["type"] = "tool_use";
          block["id"] = std::move(call_id);
          block["name"] = std::move(name);
          block["input"] = std::move(parsed);
          converted.push_back(std::move(block));
        } else if (to == Upstream::Gemini) {
          Json function_call = object();
          function_call["id"] = std::move(call_id);
          function_call["name"] = std::move(name);
          function_call["args"] = std::move(parsed);
          Json part = object();
          part["functionCall"] = std::move(function_call);
          converted.push_back(std::move(part));
        } else {
          Json item = object();
          item["type"] = "function_call";
          item["call_id"] = std::move(call_id);
          item["name"] = std::move(name);
          item["arguments"] = std::move(arguments);
          call_items.push_back(std::move(item));
        }
      }
    }
    // Avoids an empty message: for Responses, an assistant message with null content and one call
    // leaves just the call item.
    if (!converted.empty()) {
      Json item = object();
      if (to == Upstream::Gemini) {
        item["role"] = assistant ? "model" : "user";
        item["parts"] = std::move(converted);
      } else {
        item["role"] = role;
        item["content"] = std::move(converted);
      }
      items.push_back(std::move(item));
    }
    // Added after the message itself, so the assistant's text comes before its calls.
    append_all(items, call_items);
  }

  // The output limit: max_completion_tokens, else max_tokens.
  Json* limit = member(hub, "max_completion_tokens");
  // `limit` points into the hub, and each target moves the value out in just one place: Anthropic
  // below as max_tokens, Gemini and Responses with their sampling settings.
  if (limit == nullptr) limit = member(hub, "max_tokens");

  Json out = object();
  if (to == Upstream::Anthropic) {
    out["model"] = std::string(model);
    out["messages"] = std::move(items);
    // Anthropic requires max_tokens, so a request without a limit gets this default; the other
    // targets simply leave theirs out.
    out["max_tokens"] = limit != nullptr ? std::move(*limit) : Json(8192);
    // Asks for one complete reply, the form to_chat_response reads.
    out["stream"] = false;
  } else if (to == Upstream::Responses) {
    out["model"] = std::string(model);
    out["input"] = std::move(items);
    out["stream"] = false;
  } else {
    // Gemini's API takes the model and the streaming choice in the URL, so neither is written into
    // the body.
    out["contents"] = std::move(items);
  }
  if (!system_texts.empty()) {
    std::string joined;
    // A blank line goes between texts only: "A" and "B" give "A\n\nB", and a single text stays as
    // it is.
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system_texts[i];
    }
    if (to == Upstream::Anthropic) {
      out["system"] = std::move(joined);
    } else if (to == Upstream::Responses) {
      out["instructions"] = std::move(joined);
    } else {
      Json part = object();
      part["text"] = std::move(joined);
      Json instruction = object();
      instruction["parts"] = Json::array();
      instruction["parts"].push_back(std::move(part));
      out["systemInstruction"] = std::move(instruction);
    }
  }
  if (to == Upstream::Gemini) {
    Json config = object();
    if (Json* v = member(hub, "temperature")) config["temperature"] = std::move(*v);
    if (Json* v = member(hub, "top_p")) config["topP"] = std::move(*v);
    if (limit != nullptr) config["maxOutputTokens"] = std::move(*limit);
    // Left out when neither a sampling setting nor a limit was given.
    if (!config.empty()) out["generationConfig"] = std::move(config);
  } else {
    if (Json* v = member(hub, "temperature")) out["temperature"] = std::move(*v);
    if (Json* v = member(hub, "top_p")) out["top_p"] = std::move(*v);
    // Limited to Responses because for Anthropic the value has already been moved into max_tokens.
    if (to == Upstream::Responses && limit != nullptr) out["max_output_tokens"] = std::move(*limit);
  }
  if (Json* tools = member(hub, "tools")) {
    if (!tools->is_array()) return refusal();
    Json declarations = Json::array();
    for (Json& element : *tools) declarations.push_back(KOVRA_TRY(upstream_tool(to, element)));
    // Gemini gets one tools element that holds all the declarations; the other two get the list
    // itself.
    if (to == Upstream::Gemini) {
      Json wrapper = object();
      wrapper["functionDeclarations"] = std::move(declarations);
      out["tools"] = Json::array();
      out["tools"].push_back(std::move(wrapper));
    } else {
      out["tools"] = std::move(declarations);
    }
  }
  if (Json* choice = member(hub, "tool_choice")) {
    out[to == Upstream::Gemini ? "toolConfig" : "tool_choice"] =
        KOVRA_TRY(upstream_tool_choice(to, *choice));
  }
  // Can still be present when the client speaks Chat, since chat_to_chat leaves unknown members in
  // place. They are not converted, so the request is refused rather than sent without them.
  if (has(hub, "response_format") || has(hub, "reasoning_effort")) return refusal();
  return out;
}

}  // namespace

// The message readers and assemble look at different members of the same body, so the moves made
// by the first do not disturb the second.
Result<Json> to_chat(std::string_view format, Json body) {
  if (format == kOpenaiChat) return chat_to_chat(std::move(body));
  Json messages;
  if (format == kAnthropic) {
    messages = KOVRA_TRY(anthropic_messages(body));
  } else if (format == kOpenaiResponses) {
    messages = KOVRA_TRY(responses_messages(body));
  } else if (format == kGeminiNative) {
    messages = KOVRA_TRY(gemini_messages(body));
  } else {
    return refusal();
  }
  return assemble(format, body, std::move(messages));
}

// For a Chat provider the hub is already the request: only the model and "stream" are set, and
// every other member goes along as it is.
Result<Json> from_chat(std::string_view format, Json hub, std::string_view model) {
  if (format == kOpenaiChat) {
    if (!hub.is_object()) return refusal();
    hub["model"] = std::string(model);
    hub["stream"] = false;
    return hub;
  }
  if (format == kAnthropic) return hub_to_upstream(Upstream::Anthropic, hub, model);
  if (format == kOpenaiResponses) return hub_to_upstream(Upstream::Responses, hub, model);
  if (format == kGeminiNative) return hub_to_upstream(Upstream::Gemini, hub, model);
  return refusal();
}

// Goes through the hub even between equal formats, so an Anthropic request for an Anthropic
// provider is rebuilt and meets the same refusals, such as the one for enabled thinking.
Result<Json> request(std::string_view client_format, std::string_view upstream_format, Json body,
                     std::string_view model) {
  Json hub = KOVRA_TRY(to_chat(client_format, std::move(body)));
  return from_chat(upstream_format, std::move(hub), model);
}

}  // namespace kovra_app::local_proxy::convert
