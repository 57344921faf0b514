// Helpers shared by the conversion's source files; not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"

namespace kovra_app::local_proxy::convert::detail {

using json_ops::member;

inline bool has(const Json& value, std::string_view key) { return member(value, key) != nullptr; }

// The string member `key`, moved out of `value`; refused when absent or not
// a string.
inline Result<std::string> take_string(Json& value, std::string_view key) {
  Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return refusal();
  return std::move(m->get_ref<std::string&>());
}

// The member `key` moved out (null when absent).
inline Json take(Json& value, std::string_view key) {
  Json* m = member(value, key);
  if (m == nullptr) return Json();
  return std::move(*m);
}

// text() and parts() on a value the caller gives up.
Result<std::string> take_text(Json& value);
Result<Json> take_parts(Json& value);

// Hub pieces: {"type": "text", "text"}, an image part with its URL, the
// data URL of base64 data, and a tool call.
Json text_part(std::string text);
Json image_part(std::string url);
std::string data_url(std::string_view media_type, const std::string& data);
Json tool_call(Json id, std::string name, std::string arguments);
// {"type": "function", "function": F}.
Json hub_tool(Json function);
// A function declaration from `source`: {"name" (a string, else refused),
// "description" (as given, else ""), <schema_to> (the source's
// <schema_from> as given, else {"type": "object"})}.
Result<Json> declaration(Json& source, std::string_view schema_from, std::string_view schema_to);

// A client's "tool_choice" as the hub's.
Result<Json> tool_choice_to_chat(std::string_view format, Json& choice);

// Compact JSON text of the member, "null" when absent.
Result<std::string> compact_member(const Json& value, std::string_view key);

// A new object from key/value pairs in this order.
// An empty object with room for the members a converted message usually
// has: each growth of an object copies its members, whole.
inline Json object() {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(8);
  return out;
}

}  // namespace kovra_app::local_proxy::convert::detail
