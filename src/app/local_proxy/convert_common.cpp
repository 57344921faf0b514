// The frame shared by every conversion: the refusal, the small readers of
// content, tool definitions, and the identifier generator.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_detail.h"

namespace kovra_app::local_proxy::convert {

using namespace detail;
using kovra_core::ErrorCode;

KovraError refusal() { return KovraError(ErrorCode::ConfigAmbiguous, std::string(kRefusalMessage)); }

Result<const std::string*> str_at(const Json& value, std::string_view key) {
  const std::string* s = json_ops::string_member(value, key);
  if (s == nullptr) return refusal();
  return s;
}

namespace detail {

namespace {

// Chat Completions and Anthropic use "text"; Responses names its text by direction.
bool text_type(const std::string& type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

}  // namespace

// Consumes `value`: strings are moved out where possible, so the caller must not read it
// afterwards. Null is refused, an empty array gives an empty string, and one part that is not text
// refuses the whole.
Result<std::string> take_text(Json& value) {
  if (value.is_string()) return std::move(value.get_ref<std::string&>());
  if (!value.is_array()) return refusal();
  std::string out;
  if (value.size() == 1) {
    // The common single part moves its text instead of copying it.
    const std::string* type = json_ops::string_member(value[0], "type");
    if (type == nullptr || !text_type(*type)) return refusal();
    return take_string(value[0], "text");
  }
  for (Json& element : value) {
    const std::string* type = json_ops::string_member(element, "type");
    if (type == nullptr || !text_type(*type)) return refusal();
    const std::string* t = json_ops::string_member(element, "text");
    if (t == nullptr) return refusal();
    // Several parts have to be copied into one string: "a" and "b" become "ab".
    out += *t;
  }
  return out;
}

Json text_part(std::string text) {
  Json part = object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

// The hub nests the address: {"type": "image_url", "image_url": {"url": ...}}.
Json image_part(std::string url) {
  Json image = object();
  image["url"] = std::move(url);
  Json part = object();
  part["type"] = "image_url";
  part["image_url"] = std::move(image);
  return part;
}

std::string data_url(std::string_view media_type, const std::string& data) {
  std::string url;
  // Exact size, 5 for "data:" and 8 for ";base64,", so that large image data is copied once
  // without regrowing.
  url.reserve(5 + media_type.size() + 8 + data.size());
  url.append("data:").append(media_type).append(";base64,").append(data);
  return url;
}

// The id is taken as JSON and passed on unchanged, whatever its type; the arguments stay a string,
// not a nested object.
Json tool_call(Json id, std::string name, std::string arguments) {
  Json function = object();
  function["name"] = std::move(name);
  function["arguments"] = std::move(arguments);
  Json call = object();
  call["id"] = std::move(id);
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

Json hub_tool(Json function) {
  Json tool = object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

// Moves the pieces out of `source` and renames the schema's key, such as "input_schema" to
// "parameters". Only the name is required: an absent description becomes an empty string and an
// absent schema a bare {"type": "object"}.
Result<Json> declaration(Json& source, std::string_view schema_from, std::string_view schema_to) {
  std::string name = KOVRA_TRY(take_string(source, "name"));
  Json out = object();
  out["name"] = std::move(name);
  Json* description = member(source, "description");
  out["description"] = description != nullptr ? std::move(*description) : Json("");
  Json* schema = member(source, schema_from);
  out[std::string(schema_to)] = schema != nullptr ? std::move(*schema) : Json::object({{"type", "object"}});
  return out;
}

// Consumes `value`. Null and strings keep their form; an array gives one hub part for each element
// in the same order, or is refused as a whole at the first part with no counterpart.
Result<Json> take_parts(Json& value) {
  if (value.is_null()) return Json();
  if (value.is_string()) return Json(std::move(value.get_ref<std::string&>()));
  if (!value.is_array()) return refusal();
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(value.size());
  for (Json& element : value) {
    const std::string* type = json_ops::string_member(element, "type");
    if (type == nullptr) return refusal();
    if (text_type(*type)) {
      out.push_back(text_part(KOVRA_TRY(take_string(element, "text"))));
    } else if (*type == "image_url") {
      // Already in hub form, so it passes without a look at its address; image_source makes its
      // own checks when it needs the data.
      out.push_back(std::move(element));
    } else if (*type == "input_image") {
      // Responses gives the address as a plain string, which is wrapped in the hub's object.
      out.push_back(image_part(KOVRA_TRY(take_string(element, "image_url"))));
    } else if (*type == "image") {
      Json* source = member(element, "source");
      if (source == nullptr) return refusal();
      const std::string* source_type = json_ops::string_member(*source, "type");
      // Only embedded data converts; an Anthropic image given by address is refused here.
      if (source_type == nullptr || *source_type != "base64") return refusal();
      const std::string* media_type = json_ops::string_member(*source, "media_type");
      if (media_type == nullptr) return refusal();
      Json* data = member(*source, "data");
      if (data == nullptr || !data->is_string()) return refusal();
      // The data is copied, since the prefix has to stand before it in one string.
      out.push_back(image_part(data_url(*media_type, data->get_ref<const std::string&>())));
    } else {
      return refusal();
    }
  }
  return out;
}

Result<std::string> compact_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  // An absent member is no refusal: it yields the JSON text null.
  if (m == nullptr) return std::string("null");
  return json_ops::compact(*m);
}

}  // namespace detail

Result<std::string> text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // take_text empties what it reads and `value` is const, so it works on a copy; the string case
  // above avoids copying the document twice.
  Json copy = value;
  return take_text(copy);
}

Result<Json> parts(Json value) { return take_parts(value); }

// The reverse of data_url; a web address instead of embedded data is refused.
Result<Json> image_source(Json part) {
  Json* image = member(part, "image_url");
  if (image == nullptr) return refusal();
  Json* url_value = member(*image, "url");
  if (url_value == nullptr || !url_value->is_string()) return refusal();
  std::string& url = url_value->get_ref<std::string&>();
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (url.compare(0, kData.size(), kData) != 0) return refusal();
  // In "data:image/png;base64,AAAA" the marker is at 14: the type is the 9 characters from 5, and
  // cutting the first 22 leaves AAAA.
  const std::size_t marker = url.find(kBase64);
  if (marker == std::string::npos) return refusal();
  std::string media_type = url.substr(kData.size(), marker - kData.size());
  // An exact match, so a type followed by parameters is refused too.
  if (media_type != "image/jpeg" && media_type != "image/webp" && media_type != "image/png" &&
      media_type != "image/gif") {
    return refusal();
  }
  // Cut in place and then moved, which spares a second copy of the image. The type must be taken
  // out before this.
  url.erase(0, marker + kBase64.size());
  Json source = object();
  source["type"] = "base64";
  source["media_type"] = std::move(media_type);
  source["data"] = std::move(url);
  return source;
}

Result<Json> tools_to_chat(std::string_view format, Json tools) {
  if (!tools.is_array()) return refusal();
  const bool anthropic = format == kAnthropic;
  const bool chat = format == kOpenaiChat;
  const bool responses = format == kOpenaiResponses;
  if (!anthropic && !chat && !responses) {
    // An empty list is the same empty list whatever the format.
    if (tools.empty()) return Json::array();
    return refusal();
  }
  Json out = Json::array();
  for (Json& element : tools) {
    Json function;
    if (anthropic) {
      // An Anthropic tool that carries a "type" is refused whatever its value; only plain
      // declarations convert.
      if (has(element, "type")) return refusal();
      function = KOVRA_TRY(declaration(element, "input_schema", "parameters"));
    } else {
      const std::string* type = json_ops::string_member(element, "type");
      // Other kinds of tool have no hub form, and one of them refuses the whole list.
      if (type == nullptr || *type != "function") return refusal();
      if (chat) {
        // Chat Completions already nests the declaration, so it is moved over as it stands.
        function = take(element, "function");
      } else {
        // Responses keeps the declaration flat beside "type": {"type": "function", "name": "f"}
        // becomes {"name": "f"}, which hub_tool then wraps. Left in, the type would end up inside
        // the function.
        json_ops::erase_into_gap(element, "type");
        function = std::move(element);
      }
    }
    out.push_back(hub_tool(std::move(function)));
  }
  return out;
}

std::string id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter keeps ids apart within the process even in the same microsecond; relaxed order is
  // enough, since each addition still returns a different number.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::string out;
  // Room for two underscores and two numbers of up to 20 characters each.
  out.reserve(prefix.size() + 42);
  out.append(prefix).append("_").append(std::to_string(micros)).append("_").append(std::to_string(n));
  return out;
}

}  // namespace kovra_app::local_proxy::convert
